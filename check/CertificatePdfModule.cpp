#include "check/CertificatePdf.h"

#include <QGuiApplication>

#include <cstring>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int VornikWriteCertificatePdf(CERTIFICATE_PDF_JOB* pJob) {
    if (!pJob || pJob->nAbi != kCertificateAbi || !pJob->pszHtml || !pJob->pszPath)
        return CERTIFICATE_PDF_WRONG_ABI;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps references to both for its lifetime.
    static int s_nArgc = 1;
    static char s_szName[] = "vornik-cli";
    static char* s_argv[] = {s_szName, nullptr};
    // Qt's notes (no XDG_RUNTIME_DIR, fonts) would land among the command's own lines on stderr;
    // a failure is told through the return code instead.
    const QtMessageHandler oldHandler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    struct CRestore {
        QtMessageHandler h;
        ~CRestore() { qInstallMessageHandler(h); }
    } restore{oldHandler};
    QGuiApplication app(s_nArgc, s_argv);
    std::string strError;
    if (WriteCertificatePdf(pJob->pszHtml, pJob->pszPath, strError))
        return CERTIFICATE_PDF_SAVED;
    std::strncpy(pJob->szError, strError.c_str(), sizeof pJob->szError - 1);
    return CERTIFICATE_PDF_NOT_SAVED;
}

// The declaration the loader uses must match the definition.
static_assert(std::is_same_v<decltype(VornikWriteCertificatePdf), CertificatePdfEntry>);
