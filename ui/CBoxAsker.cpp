/*
 * Translates a message's tone and button kind into QMessageBox terms and shows it through
 * ShowMessageBox. Ask reduces the result to a yes or no, while Tell ignores it.
 */
#include "ui/CBoxAsker.h"

#include "ui/MessageBox.h"

namespace {

QMessageBox::Icon Icon(ASK_MESSAGE::Tone eTone) {
    switch (eTone) {
    case ASK_MESSAGE::Information:
        return QMessageBox::Information;
    case ASK_MESSAGE::Warning:
        return QMessageBox::Warning;
    case ASK_MESSAGE::Question:
        return QMessageBox::Question;
    case ASK_MESSAGE::Error:
        return QMessageBox::Critical;
    case ASK_MESSAGE::Plain:
        // Leaves the switch for the shared return, which also covers a value outside the
        // enumeration.
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

bool CBoxAsker::Ask(const ASK_MESSAGE& message) {
    const bool bOkCancel = message.eButtons == ASK_MESSAGE::OkCancel;
    const QMessageBox::StandardButton eYes = bOkCancel ? QMessageBox::Ok : QMessageBox::Yes;
    const QMessageBox::StandardButton eNo = bOkCancel ? QMessageBox::Cancel : QMessageBox::No;
    // Only the agreeing button gives true; any other result counts as a refusal. With bDefaultNo
    // the refusing button is passed as the default.
    return ShowMessageBox(m_pParent, QString::fromStdString(message.strText),
                          QString::fromStdString(message.strCaption), Icon(message.eTone), eYes | eNo,
                          message.bDefaultNo ? eNo : QMessageBox::NoButton) == eYes;
}

void CBoxAsker::Tell(const ASK_MESSAGE& message) {
    ShowMessageBox(m_pParent, QString::fromStdString(message.strText),
                   QString::fromStdString(message.strCaption), Icon(message.eTone));
}
