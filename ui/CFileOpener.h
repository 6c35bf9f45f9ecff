#pragma once

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

class QWidget;

// Opens local files with the desktop's program for their kind; as the handler of "file" URLs it
// serves every QDesktopServices::openUrl of the program (the manual, a preview). When that
// program cannot start or fails (a browser that refuses to run as root), a message box names the
// file and the reason, which would otherwise reach a terminal's stderr at best.
class CFileOpener : public QObject {
    Q_OBJECT
  public:
    // program is run with the file's path added as its last argument.
    explicit CFileOpener(QWidget* pBoxParent, QStringList program = {QStringLiteral("xdg-open")});
    ~CFileOpener() override;

    // Programs started that have not ended yet.
    int RunningCount() const { return int(m_runs.size()); }

  public slots:
    void Open(const QUrl& url);

  private:
    struct RUN;
    void OnEnded(RUN* pRun);
    void Tell(const QString& strPath, const QString& strReason);

    QWidget* m_pBoxParent;
    QStringList m_program;
    std::vector<std::unique_ptr<RUN>> m_runs;
};
