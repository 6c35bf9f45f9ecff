#pragma once

#include "device/DriveEnum.h"

#include <QColor>
#include <QComboBox>
#include <QFontMetrics>
#include <QStringList>

#include <functional>
#include <set>
#include <string>
#include <vector>

// strName ("<label or kind> (<id>)") in at most nWidth pixels: the label is cut first, then the
// middle of the whole, so the end of the id always shows.
QString ElideDriveName(const QFontMetrics& fm, const QString& strName, int nWidth);

// The drive selector: removable disks that open for reading and writing, after the drives the
// user named (command line, "Open image..."), each as "<label or kind> (<id>)". Filled only by
// FillDriveList; a fill selects nothing, callers select item 0.
class CDriveComboBox : public QComboBox {
    Q_OBJECT
  public:
    // The removable disks, leaving out those whose node is in skip without opening or reading
    // them (the cards a run holds: one that hangs would hang the window's list with it).
    using Enumerator = std::function<std::vector<DRIVE_INFO>(const std::set<std::string>& skip)>;
    using Describer = std::function<bool(const std::string& strId, DRIVE_INFO& out)>;

    explicit CDriveComboBox(QWidget* pParent = nullptr);

    // Where the removable drives and the named ones come from (tests give fakes).
    void SetEnumerator(Enumerator fn) { m_fnEnumerate = std::move(fn); }
    void SetDescriber(Describer fn) { m_fnDescribe = std::move(fn); }

    // Offers a device or image on every later fill, ahead of the others already named.
    void AddExplicitDrive(const QString& strId);
    const QStringList& GetExplicitDrives() const { return m_explicitDrives; }

    // Entries ("<label or kind> (<id>)") listed on every later fill even when their drive is
    // not found: the cards a run still holds. They come last, where the drive is not listed.
    void SetKeptDrives(const QStringList& names) { m_keptDrives = names; }
    // Of the last fill: the ids listed only because they were kept.
    const QStringList& GetKeptListed() const { return m_keptListed; }

    // Empties and refills the list; returns the number of items.
    int FillDriveList();
    // The word shown after the entry of item nIndex (a card's state), in its colour; an empty
    // word shows none. A fill clears every mark.
    void SetItemMark(int nIndex, const QString& strMark, const QColor& color);
    QString GetItemMark(int nIndex) const;
    // Selects the item of drive strId, or the first item when strId is not listed (or empty).
    void SelectDrive(const QString& strId);
    // The drive id of the selected item (the text within its last parentheses), empty when
    // nothing is selected.
    QString GetSelectedDrive() const;

    // Of the last fill: removable disks found but left out because they do not open for reading
    // and writing, and the errno of the first of them; named drives that could not be used.
    int GetUnopenableCount() const { return m_nUnopenable; }
    // Of the last fill: the removable disks found that are listed (named ones among them, but
    // not images or other devices that were only named).
    int GetRemovableCount() const { return m_nRemovable; }
    int GetUnopenableErrno() const { return m_nUnopenableErrno; }
    const QStringList& GetRejectedExplicit() const { return m_rejectedExplicit; }

  protected:
    // A name wider than the box is shortened by ElideDriveName: the id in the parentheses (the
    // path of an image, the node of a disk) stays readable.
    void paintEvent(QPaintEvent* pEvent) override;

  private:
    Enumerator m_fnEnumerate;
    Describer m_fnDescribe;
    QStringList m_explicitDrives;
    QStringList m_keptDrives;
    QStringList m_keptListed;
    int m_nUnopenable = 0;
    int m_nRemovable = 0;
    int m_nUnopenableErrno = 0;
    QStringList m_rejectedExplicit;
};
