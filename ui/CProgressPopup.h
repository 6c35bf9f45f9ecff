#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

// A small always-on-top popup for a blocking operation on the user-interface thread: caption
// "<title> [<n>%]", one line of text (not wrapped), a bar 0..100 and a Cancel button.
//
// Typical use, as a scoped object:
//   CProgressPopup popup(this, "Accessing media");   // visible once constructed
//   popup.CenterOver(this);
//   popup.SetMessage("Reading from media, please wait...");
//   popup.ShowPopup();
//   for (...) { popup.SetPosition(k * 100 / n); ...; if (popup.m_bCancelPressed) break; }
//   popup.DestroyWindow();
//
// The popup has no thread of its own: a page that waits for a worker moves it from a timer (the
// tick of its CPageRun) and never pumps events itself. Cancel only hides the popup and
// sets m_bCancelPressed; the next SetPosition shows it again. The window position is kept in
// QSettings ("Vornik"/"Vornik", group "Settings", keys "X" and "Y"), saved on Cancel and on
// destruction and restored on creation (centred on the screen when out of range).
class CProgressPopup : public QWidget {
    Q_OBJECT
  public:
    CProgressPopup(QWidget* pParent = nullptr, const QString& strTitle = QString(), bool bSmooth = false);
    ~CProgressPopup() override;

    // Creates the window's contents, lays them out, positions and shows it; called by the
    // constructor.
    bool Create(QWidget* pParent, const QString& strTitle, bool bSmooth);
    // Sets the text line; printf-style, at most 511 characters.
    void SetMessage(const char* pszFormat, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    void SetMessage(const QString& strText);
    // Shows the window without activating it when it is hidden.
    void ShowPopup();
    // Moves the bar (percent, the bar itself stays within 0..100), shows the window, rewrites the
    // caption when the whole-number percentage changes; returns the bar's previous position.
    int SetPosition(int nPos);
    void HideCancelButton(bool bHide);
    // Centres the popup over a widget (overrides the restored position).
    void CenterOver(const QWidget* pWidget);
    // Saves the position and closes the window; later calls do nothing.
    bool DestroyWindow();
    bool WindowExists() const { return m_bWindowExists; }
    int GetPercent() const { return m_nPercent; }
    QString GetMessageText() const;

    bool m_bCancelPressed = false;
    bool m_bSavePosition = true;

  private slots:
    void OnCancel();

  private:
    void Layout(int nLines, int nWidth);
    void RestorePosition();
    void SavePosition();
    void CenterOnScreen();

    int m_nPos = 0;
    int m_nPercent = 0;
    int m_nUpper = 100;
    int m_nLower = 0;
    int m_nTextLines = 4;
    QLabel* m_pText = nullptr;
    QProgressBar* m_pBar = nullptr;
    QPushButton* m_pCancel = nullptr;
    QString m_strTitle = QStringLiteral("Progress");
    QString m_strCancelLabel = QStringLiteral(" Cancel ");
    bool m_bWindowExists = false;
};
