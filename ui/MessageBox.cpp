#include "ui/MessageBox.h"

namespace {
MessageBoxHandler& Handler() {
    static MessageBoxHandler s_fn;
    return s_fn;
}
} // namespace

QMessageBox::StandardButton ShowMessageBox(QWidget* pParent, const QString& strText,
                                           const QString& strCaption, QMessageBox::Icon eIcon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton eDefault) {
    if (Handler())
        return Handler()(MESSAGE_BOX_REQUEST{strText, strCaption, eIcon, buttons});
    QMessageBox box(eIcon, strCaption, strText, buttons, pParent);
    if (eDefault != QMessageBox::NoButton)
        box.setDefaultButton(eDefault);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler fn) {
    MessageBoxHandler prev = std::move(Handler());
    Handler() = std::move(fn);
    return prev;
}
