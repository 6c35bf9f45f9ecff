/*
 * Fills a page with one centred sentence; strName serves both as object name and in that sentence.
 */
#include "app/CPlaceholderPage.h"

#include <QLabel>
#include <QVBoxLayout>

CPlaceholderPage::CPlaceholderPage(CPageHost* pHost, QWidget* pParent, const QString& strName)
    : CPageBase(pHost, pParent) {
    setObjectName(strName);
    auto* pLayout = new QVBoxLayout(this);
    auto* pLabel =
        new QLabel(QStringLiteral("The %1 page is not available in this build.").arg(strName), this);
    pLabel->setAlignment(Qt::AlignCenter);
    // Greys the label, not the page.
    pLabel->setEnabled(false);
    pLayout->addWidget(pLabel);
}
