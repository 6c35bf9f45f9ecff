#pragma once

#include <QTabWidget>

class CPageHost;

// The five pages in tab order: 0 Diagnose, 1 Speed, 2 Inspect, 3 Report, 4 Recover.
// Refuses to leave the current page while an operation runs (theApp.m_bOperationInProgress),
// and posts the two page notifications: drive changed to every page, page shown to the page
// that has just become visible (see ui/CPageBase.h for what a page receives). Pages derive from
// CPageBase; a page that does not still receives the notifications when it declares the slots
// OnDriveChanged() and OnPageShown(). Adding a page: replace its placeholder line in CreatePages.
class CVornikTabCtrl : public QTabWidget {
    Q_OBJECT
  public:
    enum { kPageCount = 5 };

    explicit CVornikTabCtrl(QWidget* pParent = nullptr);

    // Creates the five page objects; called once by the main window before it inserts the tabs.
    void CreatePages(CPageHost* pHost);
    // Shows the selected page and posts "page shown" to it.
    void ShowCurrentPage();
    // Posts "drive changed" to every page in tab order.
    void NotifyDriveChanged();
    // The page at nIndex, or null when there is none.
    QWidget* GetPage(int nIndex) const;
    // What the tab at nIndex shows: the page in its scroll area.
    QWidget* GetPageArea(int nIndex) const;
    // The page area is never made lower than this (or than the page needs, when that is less);
    // a taller page scrolls in a window this small.
    static constexpr int kPageAreaMinHeight = 340;
    int GetPageCount() const { return m_nPageCount; }
    // Busy: an operation holds the window, or a page's worker still runs. The busy flag alone is
    // not enough: a page whose stop wait ran out gives the flag up while its worker still writes
    // to the disk.
    bool IsBusy() const;

    // The user's request to leave the current tab: false (after telling why) while busy.
    bool OnSelchanging();

  protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;

  private:
    void OnSelchange(int nIndex);
    static void PostToPage(QWidget* pPage, bool bDriveChanged);

    QWidget* m_pPages[kPageCount] = {};
    QWidget* m_pAreas[kPageCount] = {};
    int m_nPageCount = kPageCount;
    bool m_bConnected = false;
};
