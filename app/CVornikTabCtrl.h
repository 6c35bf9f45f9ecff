#pragma once

#include <QTabWidget>

#include <memory>
#include <vector>

class CPageHost;

// The five pages in tab order: 0 Diagnose, 1 Speed, 2 Inspect, 3 Report, 4 Recover.
// Refuses to leave the current page while its pages are busy (their host's operation, or a
// worker still winding down), and posts the two page notifications: drive changed to every page,
// page shown to the page that has just become visible (see ui/CPageBase.h for what a page
// receives). Pages derive from CPageBase; a page that does not still receives the notifications
// when it declares the slots OnDriveChanged() and OnPageShown(). Adding a page: replace its
// placeholder line in CreatePages.
//
// The window keeps one set of the five pages per card that needs its own (one that runs, or
// holds a run's result) and shows one set at a time: the tabs are the shown set's. A set's pages
// live, and their runs go on, while another set is shown.
class CVornikTabCtrl : public QTabWidget {
    Q_OBJECT
  public:
    enum { kPageCount = 5 };

    // The five pages of one card, each in its scroll area, and the tab that was current when
    // the set was last shown.
    struct PAGE_SET {
        CPageHost* pHost = nullptr;
        QWidget* pPages[kPageCount] = {};
        QWidget* pAreas[kPageCount] = {};
        int nCurrent = 0;
    };

    explicit CVornikTabCtrl(QWidget* pParent = nullptr);
    ~CVornikTabCtrl() override;

    // Creates a set of the five page objects on pHost (which must outlive it). The first set
    // made is shown at once; later ones wait for ShowPages.
    PAGE_SET* CreatePages(CPageHost* pHost);
    // Puts pSet's pages in the tabs, on the tab it had (a new set: the tab shown now), and posts
    // "page shown" to its current page. The set shown before keeps its pages and their runs.
    void ShowPages(PAGE_SET* pSet);
    // Deletes a set that is not shown; its pages must be idle.
    void DestroyPages(PAGE_SET* pSet);
    // Deletes every set (the window's end, before the hosts go).
    void DestroyAllPages();
    PAGE_SET* ShownPages() const { return m_pShown; }

    // Shows the selected page and posts "page shown" to it.
    void ShowCurrentPage();
    // Posts "drive changed" to every page of pSet (of the shown set when null) in tab order.
    void NotifyDriveChanged(const PAGE_SET* pSet = nullptr);
    // The page of the shown set at nIndex, or null when there is none.
    QWidget* GetPage(int nIndex) const;
    // What the tab at nIndex shows: the page in its scroll area.
    QWidget* GetPageArea(int nIndex) const;
    // The page area is never made lower than this (or than the page needs, when that is less);
    // a taller page scrolls in a window this small.
    static constexpr int kPageAreaMinHeight = 340;
    int GetPageCount() const { return m_nPageCount; }
    // Busy: the shown set's host has an operation (or the window is held), or one of its pages'
    // worker still runs. The busy flag alone is not enough: a page whose stop wait ran out gives
    // the flag up while its worker still writes to the disk.
    bool IsBusy() const { return IsBusy(m_pShown); }
    bool IsBusy(const PAGE_SET* pSet) const;
    // Any set busy, shown or not: the window must not close.
    bool IsAnyBusy() const;
    // The set whose pages hold pWidget (a page or anything on it), null when none does.
    PAGE_SET* SetOfWidget(const QWidget* pWidget) const;

    // The user's request to leave the current tab: false (after telling why) while busy.
    bool OnSelchanging();

  protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;

  private:
    void OnSelchange(int nIndex);
    static void PostToPage(QWidget* pPage, bool bDriveChanged);

    std::vector<std::unique_ptr<PAGE_SET>> m_sets;
    PAGE_SET* m_pShown = nullptr;
    int m_nPageCount = kPageCount;
    bool m_bConnected = false;
    bool m_bSwapping = false;
};
