#pragma once

// The certificate's PDF, drawn by Qt from the certificate's HTML (Certificate.h) with
// QTextDocument onto a QPdfWriter: no display is needed. The window calls WriteCertificatePdf
// directly; `vornik-cli check --report-dir` goes through the module below, so that the command
// line loads Qt only when it writes a certificate.

#include <cstdint>
#include <string>

// Needs a QGuiApplication (the window's, or the one the module makes). False with the reason
// when the file cannot be written.
bool WriteCertificatePdf(const std::string& strHtml, const std::string& strPath, std::string& strError);

// ---- the module ----
inline constexpr char kCertificateModuleName[] = "vornik-certificate.so";
// Changed whenever CERTIFICATE_PDF_JOB or the entry's meaning changes.
inline constexpr uint32_t kCertificateAbi = 1;

struct CERTIFICATE_PDF_JOB {
    uint32_t nAbi = kCertificateAbi;
    const char* pszHtml = nullptr;
    const char* pszPath = nullptr;
    char szError[256] = {}; // why it was not written
};

enum : int {
    CERTIFICATE_PDF_SAVED = 0,
    CERTIFICATE_PDF_NOT_SAVED = 1,
    CERTIFICATE_PDF_WRONG_ABI = 2,
};

// The module's only exported symbol: writes the PDF off-screen (QT_QPA_PLATFORM "offscreen" when
// unset) inside an application object of its own, gone when it returns.
inline constexpr char kCertificateEntryName[] = "VornikWriteCertificatePdf";
extern "C" {
using CertificatePdfEntry = int(CERTIFICATE_PDF_JOB* pJob);
}
