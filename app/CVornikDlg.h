#pragma once

#include "app/CCardPages.h"
#include "app/CDriveComboBox.h"
#include "app/CVornikTabCtrl.h"
#include "app/CardMark.h"
#include "device/DriveWatcher.h"
#include "ui/CGradientButton.h"
#include "ui/CPageHost.h"
#include "ui/CPopupWork.h"

#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <QMap>

#include <functional>
#include <memory>
#include <vector>

// Which medium is in the drive strId now: the kernel's sequence number of the media attached to
// a /dev node (sysfs diskseq), empty where there is none (an image file, an older kernel).
QString MediumOfDrive(const QString& strId);

// The main window: drive selector, Refresh, "Open image...", the page tabs and the event log.
//
// A station for several cards: the pages shown are one card's set (CCardPages is their host),
// and the log shown is that set's. The pages follow the selector as long as they have run
// nothing; pages that run, or hold what a run found, keep their card, and picking another card
// shows (or makes) that card's own set, where another run may start while the first goes on.
// The selector's entries and the corner of the tab strip mark each card's state (running, or
// what its last run concluded).
//
// As a CPageHost itself the window stands for all of them: its operation state holds the whole
// window (the put-back of journals at start-up), and IsOperationInProgress says whether anything
// runs at all.
class CVornikDlg : public QDialog, public CPageHost {
    Q_OBJECT
  public:
    explicit CVornikDlg(QWidget* pParent = nullptr);
    ~CVornikDlg() override;

    // The start-up sequence: log, pages, drive list, first Refresh. Called once, after the
    // drive selector has been given its sources.
    void InitDialog();

    // CPageHost
    QString GetSelectedDrive() const override;
    void AddLogLine(const QString& strText, int nIcon) override;
    int SetOperationState(bool bRunning) override;
    bool IsOperationInProgress() const override;
    void NotifyDiskChanged() override;

    // The page window at nIndex (0 Diagnose .. 4 Recover) of the card shown, null when there is
    // none.
    QWidget* GetPageWindow(int nIndex) const;
    // The host of the pages shown, and how many sets of pages there are.
    CCardPages* ShownCard() const { return m_pShown; }
    int GetCardSetCount() const { return static_cast<int>(m_cards.size()); }
    // What the selector and the tab strip say of the card with drive id strId. A verdict's mark
    // lasts while the medium it was about is in the drive (tests give their own reader).
    ECardMark GetCardMark(const QString& strId) const;
    std::function<QString(const QString& strId)> m_fnMediumOf = MediumOfDrive;

    // The hosts' side (CCardPages).
    void AddCardLogLine(CCardPages& card, const QString& strText, int nIcon);
    void OnCardBusyChanged(CCardPages& card);
    void OnCardDiskChanged(CCardPages& card);
    void OnCardVerdict(CCardPages& card, const VERDICT& verdict);
    bool IsHeld() const { return m_bHeld; }

    // Refills the drive list keeping the selected drive while it is still there.
    void OnRefresh();
    // The drive watcher's events, gathered for a moment (one insertion brings several): refills
    // the list keeping the selection, logs what came and went, and tells the pages when their
    // drive is another one (or shows another name: a new medium). A card a run holds stays
    // listed until the run has ended, also when it has gone. While the window is held the list
    // stays as it is; the refill comes when the hold ends.
    void OnDrivesChanged();
    // Where the live list's events come from ("udisks2", "udev", "kernel uevents"), empty when
    // no source could be used (Refresh then is the only way).
    QString LiveSourceName() const;
    void OnSelchangeDrive();
    void OnOpenImage();
    void OnAbout();
    // Offers the demo card (creating it first) when nothing else is there to work on.
    void OfferDemoCard();
    // Offers back, one question per journal, the data interrupted runs left in the cache folder
    // (device/JournalOffer.h); the questions and the put-back run on a worker thread under a
    // progress popup, the window busy until it ends. Queued once by InitDialog, so the window is
    // up before the first question.
    void OfferJournalRestores();
    // Adds a device or image to the selector, selects it and tells the pages.
    void OpenDrive(const QString& strId);

    // The guards of closing: refuse while an operation runs or a page's worker thread is still
    // winding down.
    void accept() override;
    void reject() override;

    QTreeWidget m_listLog;
    CVornikTabCtrl m_tabPages;
    // In the corner of the tab strip: the cards not shown that run or have a verdict. After the
    // tabs, whose child it is: it goes before them.
    QLabel m_lblCards;
    CGradientButton m_btnRefresh;
    CDriveComboBox m_cmbDrive;
    CGradientButton m_btnOpenImage;
    QToolButton* m_pBtnAbout = nullptr;

  protected:
    void keyPressEvent(QKeyEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;

  private:
    bool CanClose();
    // Refills the drive list, selects strSelect (the first drive when it is gone or empty), logs
    // the outcome (the refresh and the count of removable drives only with bLogRefresh; named
    // drives that cannot be used always) and tells the pages.
    void RefreshDrives(const QString& strSelect, bool bLogRefresh);
    // Fills the selector, keeping the cards whose runs still hold them.
    void FillDrives();
    // Shows the set of pages of the selected drive: its own, the shown one when that has run
    // nothing (it follows the selector), or a new one. True when the set was bound to the
    // drive now (its pages must read it).
    bool ShowSelectedCard();
    CCardPages* NewCard();
    CCardPages* FindCard(const QString& strId) const;
    CCardPages* CardOfSet(const CVornikTabCtrl::PAGE_SET* pSet) const;
    bool IsCardBusy(const CCardPages& card) const;
    bool IsListed(const QString& strId) const;
    // Lets go the sets not shown whose card is no longer listed and that no run holds.
    void DropUnusedCards();
    // Brings the marks of the selector's entries and of the tab strip up to date.
    void UpdateMarks();
    void UpdateTabChain();
    // theApp's flag: the window held, or any card's operation.
    void UpdateBusyFlag();
    void ShowLogOf(const CCardPages& card);
    void AppendLogItem(const LOG_ROW& row);
    LOG_ROW MakeLogRow(const QString& strText, int nIcon) const;

    QLabel m_lblSelect;
    QIcon m_logIcons[3];
    bool m_bLogAtEnd = true; // the log shows its newest row
    bool m_bInitialised = false;
    bool m_bColumnsSized = false;
    QTimer m_timerDrives;
    QTimer m_timerDrop; // a drop of unused sets put off while a box is open
    bool m_bDrivesChanged = false;
    bool m_bHeld = false;               // SetOperationState(true) of the window itself
    QList<LOG_ROW> m_stationLog;        // the window's own lines: a new set's log starts with them
    QMap<QString, ECardMark> m_marks;   // by drive id: what the card's last run concluded
    QMap<QString, QString> m_markMedia; // by drive id: the medium that verdict was about
    QStringList m_keptIds;              // listed only because a run holds them
    std::vector<std::unique_ptr<CCardPages>> m_cards;
    CCardPages* m_pShown = nullptr;
    // The start-up put-back of left journals; its worker is joined before the window goes.
    std::unique_ptr<CPopupWork> m_pJournalWork;
    // Last: stopped before anything its events reach goes away.
    std::unique_ptr<CDriveWatcher> m_pWatcher;
};
