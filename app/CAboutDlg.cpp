/*
 * Builds a small dialog in one grid row: icon, version text, and an OK button that closes it
 * through accept().
 */
#include "app/CAboutDlg.h"

#include "ui/BitmapResource.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(QStringLiteral("About Vornik"));
    auto* pLayout = new QGridLayout(this);
    pLayout->setContentsMargins(18, 14, 12, 14);
    pLayout->setHorizontalSpacing(16);
    auto* pIcon = new QLabel(this);
    pIcon->setPixmap(LoadAppIcon().pixmap(32, 32));
    pIcon->setAlignment(Qt::AlignTop);
    auto* pText = new QLabel(QStringLiteral("Vornik Version " VORNIK_VERSION), this);
    pText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    pOk->setDefault(true);
    pOk->setMinimumWidth(90);
    connect(pOk, &QPushButton::clicked, this, &QDialog::accept);
    pLayout->addWidget(pIcon, 0, 0, 2, 1);
    pLayout->addWidget(pText, 0, 1, Qt::AlignTop);
    pLayout->addWidget(pOk, 0, 2, Qt::AlignTop);
    // Only the text column stretches, so widening the dialog keeps OK at its right edge.
    pLayout->setColumnStretch(1, 1);
    // As high as icon, text and button need: no empty strip below them.
    setMinimumWidth(410);
    // The hint is read last, once the layout holds all three widgets it must measure.
    setFixedHeight(sizeHint().height());
}
