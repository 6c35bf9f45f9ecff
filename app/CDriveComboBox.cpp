#include "app/CDriveComboBox.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QIcon>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <set>

namespace {

constexpr int kMarkRole = Qt::UserRole + 1;
constexpr int kMarkColorRole = Qt::UserRole + 2;

// The mark's own font: bold, so a word of state reads apart from the card's name.
QFont MarkFont(const QFont& font) {
    QFont f = font;
    f.setBold(true);
    return f;
}

// Draws the mark at the right end of rc and returns the width it took (0 without one).
int DrawMark(QPainter& painter, const QRect& rc, const QFont& font, const QString& strMark,
             const QColor& color) {
    if (strMark.isEmpty())
        return 0;
    const QFont f = MarkFont(font);
    const int nWidth = QFontMetrics(f).horizontalAdvance(strMark) + 8;
    painter.save();
    painter.setFont(f);
    painter.setPen(color);
    painter.drawText(rc.adjusted(0, 0, -4, 0), Qt::AlignRight | Qt::AlignVCenter, strMark);
    painter.restore();
    return nWidth;
}

// The open list's rows: the entry, cut before the mark where both do not fit, then the mark.
class CMarkDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* pPainter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QString strMark = index.data(kMarkRole).toString();
        QStyleOptionViewItem o = option;
        if (!strMark.isEmpty())
            o.rect.setRight(o.rect.right() - QFontMetrics(MarkFont(option.font)).horizontalAdvance(strMark) -
                            8);
        QStyledItemDelegate::paint(pPainter, o, index);
        if (!strMark.isEmpty()) {
            QStyleOptionViewItem rest = option;
            rest.rect.setLeft(o.rect.right());
            rest.text.clear();
            rest.icon = QIcon();
            if (QWidget* pView = const_cast<QWidget*>(option.widget))
                pView->style()->drawControl(QStyle::CE_ItemViewItem, &rest, pPainter, pView);
            DrawMark(*pPainter, option.rect, option.font, strMark,
                     (option.state & QStyle::State_Selected) ? option.palette.highlightedText().color()
                                                             : index.data(kMarkColorRole).value<QColor>());
        }
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const QString strMark = index.data(kMarkRole).toString();
        if (!strMark.isEmpty())
            size.rwidth() += QFontMetrics(MarkFont(option.font)).horizontalAdvance(strMark) + 8;
        return size;
    }
};

} // namespace

CDriveComboBox::CDriveComboBox(QWidget* pParent) : QComboBox(pParent) {
    setItemDelegate(new CMarkDelegate(this));
    m_fnEnumerate = [](const std::set<std::string>& skip) { return EnumerateRemovableDrives({}, skip); };
    m_fnDescribe = [](const std::string& strId, DRIVE_INFO& out) { return DescribeDrive(strId, out); };
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setMinimumContentsLength(18);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
}

void CDriveComboBox::AddExplicitDrive(const QString& strId) {
    // Image paths are kept absolute: the id is shown and used as the drive from then on.
    QString strPath = strId;
    if (!strPath.startsWith(QLatin1String("/dev/")) && QFileInfo::exists(strPath))
        strPath = QFileInfo(strPath).absoluteFilePath();
    m_explicitDrives.removeAll(strPath);
    m_explicitDrives.prepend(strPath);
}

int CDriveComboBox::FillDriveList() {
    clear();
    m_nUnopenable = 0;
    m_nRemovable = 0;
    m_nUnopenableErrno = 0;
    m_rejectedExplicit.clear();

    const QIcon iconDisk = QIcon::fromTheme(QStringLiteral("drive-removable-media"),
                                            style()->standardIcon(QStyle::SP_DriveHDIcon));
    const QIcon iconImage =
        QIcon::fromTheme(QStringLiteral("media-flash"), style()->standardIcon(QStyle::SP_DriveFDIcon));
    std::set<std::string> seen;
    m_keptListed.clear();
    // A drive a run holds is listed from its kept entry, never read again here.
    auto AddKept = [&](const std::string& strId) {
        for (const QString& strName : m_keptDrives)
            if (DriveIdFromDisplayName(strName.toStdString()) == strId && seen.insert(strId).second) {
                addItem(strId.rfind("/dev/", 0) == 0 ? iconDisk : iconImage, strName);
                m_keptListed << QString::fromStdString(strId);
                return true;
            }
        return false;
    };
    for (const QString& strId : m_explicitDrives) {
        if (AddKept(strId.toStdString()))
            continue;
        DRIVE_INFO d;
        if (!m_fnDescribe(strId.toStdString(), d) || !d.bAccessible) {
            m_rejectedExplicit << strId + QStringLiteral(": ") +
                                      (d.nAccessErrno != 0
                                           ? QString::fromStdString(DescribeAccessError(d.nAccessErrno))
                                           : QStringLiteral("not a disk, partition or disk image"));
            continue;
        }
        if (!seen.insert(d.strId).second)
            continue;
        addItem(d.strId.rfind("/dev/", 0) == 0 ? iconDisk : iconImage,
                QString::fromStdString(d.strDisplayName));
    }
    // The cards a run holds are listed from their kept entries, never read again here.
    std::set<std::string> kept;
    for (const QString& strName : m_keptDrives)
        kept.insert(DriveIdFromDisplayName(strName.toStdString()));
    for (const DRIVE_INFO& d : m_fnEnumerate(kept)) {
        if (!d.bAccessible) {
            if (m_nUnopenable++ == 0)
                m_nUnopenableErrno = d.nAccessErrno;
            continue;
        }
        ++m_nRemovable;
        if (!seen.insert(d.strId).second)
            continue;
        addItem(iconDisk, QString::fromStdString(d.strDisplayName));
    }
    for (const QString& strName : m_keptDrives)
        if (AddKept(DriveIdFromDisplayName(strName.toStdString())))
            ++m_nRemovable; // a removable card a run holds (a named one was listed above)
    // Long image paths are cut in the closed box: the full name is one hover away.
    for (int i = 0; i < count(); ++i)
        setItemData(i, itemText(i), Qt::ToolTipRole);
    setCurrentIndex(-1);
    // Long names (image paths) stay readable in the open list even when the box is narrower.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 24);
    return count();
}

QString ElideDriveName(const QFontMetrics& fm, const QString& strName, int nWidth) {
    if (fm.horizontalAdvance(strName) <= nWidth)
        return strName;
    // The label or kind gives way first: the id is what tells two drives apart.
    const qsizetype nOpen = strName.lastIndexOf(QStringLiteral(" ("));
    if (nOpen > 0) {
        const QString strId = strName.mid(nOpen);
        const int nLabelWidth = nWidth - fm.horizontalAdvance(strId);
        const QString strLabel = fm.elidedText(strName.left(nOpen), Qt::ElideRight, nLabelWidth);
        if (nLabelWidth > 0 && !strLabel.isEmpty())
            return strLabel + strId;
    }
    return fm.elidedText(strName, Qt::ElideMiddle, nWidth);
}

void CDriveComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    const QRect rcText =
        style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    const int nIcon = opt.currentIcon.isNull() ? 0 : opt.iconSize.width() + 4;
    const int nMark = DrawMark(painter, rcText, font(), GetItemMark(currentIndex()),
                               itemData(currentIndex(), kMarkColorRole).value<QColor>());
    opt.currentText = ElideDriveName(fontMetrics(), opt.currentText, rcText.width() - nIcon - nMark);
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void CDriveComboBox::SelectDrive(const QString& strId) {
    int nIndex = 0;
    for (int i = 0; i < count() && !strId.isEmpty(); ++i)
        if (QString::fromStdString(DriveIdFromDisplayName(itemText(i).toStdString())) == strId) {
            nIndex = i;
            break;
        }
    setCurrentIndex(count() > 0 ? nIndex : -1);
}

QString CDriveComboBox::GetSelectedDrive() const {
    if (currentIndex() < 0)
        return QString();
    return QString::fromStdString(DriveIdFromDisplayName(currentText().toStdString()));
}

void CDriveComboBox::SetItemMark(int nIndex, const QString& strMark, const QColor& color) {
    if (nIndex < 0 || nIndex >= count() || GetItemMark(nIndex) == strMark)
        return;
    setItemData(nIndex, strMark, kMarkRole);
    setItemData(nIndex, color, kMarkColorRole);
    // The closed box and the open list both show the mark: a mark that comes or goes can widen
    // the row.
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 24);
    update();
}

QString CDriveComboBox::GetItemMark(int nIndex) const {
    if (nIndex < 0 || nIndex >= count())
        return QString();
    return itemData(nIndex, kMarkRole).toString();
}
