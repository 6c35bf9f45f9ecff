/*
 * Lays the certificate's HTML out on A4 pages and prints them to a PDF, then judges success by the
 * file on disk.
 */
#include "check/CertificatePdf.h"

#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

bool WriteCertificatePdf(const std::string& strHtml, const std::string& strPath, std::string& strError) {
    const QString strFile = QString::fromStdString(strPath);
    {
        // The inner scope ends the writer's life, which finishes the file, before its size is
        // looked at.
        QPdfWriter writer(strFile);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        writer.setTitle(QStringLiteral("Card certificate"));
        writer.setCreator(QStringLiteral("Vornik"));
        QTextDocument doc;
        doc.setHtml(QString::fromStdString(strHtml));
        // Pages the text to the writer's printable area, in its own units.
        doc.setPageSize(QSizeF(writer.width(), writer.height()));
        doc.print(&writer);
    }
    // QPdfWriter says nothing of a file it could not create: look at what is there.
    QFile f(strFile);
    if (!f.exists() || f.size() == 0) {
        strError = strPath + " could not be written";
        return false;
    }
    return true;
}
