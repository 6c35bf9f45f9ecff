/*
 * Turns a run's verdict into one mark, and a mark into its word and colour. Tests run in order and
 * the first match wins.
 */
#include "app/CardMark.h"

#include "capacity/Verdict.h"

ECardMark MarkOfVerdict(const VERDICT& v) {
    if (v.IsFake())
        return ECardMark::Fake;
    if (v.HasErrors())
        return ECardMark::Faulty;
    // A run without errors may still prove nothing about capacity, so an unfinished or empty one
    // falls through to None.
    if (v.bCapacityChecked && !v.bIncomplete && !v.bNothingTested)
        return ECardMark::Genuine;
    return ECardMark::None;
}

QString CardMarkText(ECardMark eMark) {
    switch (eMark) {
    case ECardMark::Running:
        return QStringLiteral("running");
    case ECardMark::Genuine:
        return QStringLiteral("genuine");
    case ECardMark::Fake:
        return QStringLiteral("fake");
    case ECardMark::Faulty:
        return QStringLiteral("faulty");
    case ECardMark::None:
        break;
    }
    return QString();
}

QColor CardMarkColor(ECardMark eMark) {
    switch (eMark) {
    case ECardMark::Running:
        return QColor(0, 90, 200);
    case ECardMark::Genuine:
        return QColor(0, 128, 0);
    case ECardMark::Fake:
    case ECardMark::Faulty:
        return QColor(200, 0, 0);
    case ECardMark::None:
        break;
    }
    // A default QColor is invalid, which isValid() tells apart from black.
    return QColor();
}
