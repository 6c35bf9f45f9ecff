/*
 * Keeps the entry point of the certificate module and calls it once per PDF. Load() stores the
 * pointer and returns at once when it is already set, and Write() calls it when needed, so a
 * failed load is tried again at the next write.
 */
#include "cli/CertificatePdfLoader.h"

#include "check/CertificatePdf.h"
#include "cli/ModuleLoader.h"

bool CCertificatePdfLoader::Load() {
    if (m_pEntry)
        return true;
    m_pEntry = LoadProgramModule(kCertificateModuleName, kCertificateEntryName, "certificate module",
                                 " that writes the certificates' PDF files", m_strError);
    return m_pEntry != nullptr;
}

bool CCertificatePdfLoader::Write(const std::string& strHtml, const std::string& strPath) {
    if (!m_pEntry && !Load())
        return false;
    CERTIFICATE_PDF_JOB job;
    job.pszHtml = strHtml.c_str();
    job.pszPath = strPath.c_str();
    switch (reinterpret_cast<CertificatePdfEntry*>(m_pEntry)(&job)) {
    case CERTIFICATE_PDF_SAVED:
        return true;
    case CERTIFICATE_PDF_WRONG_ABI:
        m_strError = strPath + " was not written: the certificate module " +
                     std::string(kCertificateModuleName) + " belongs to another build of this program";
        return false;
    default:
        // The module's own message comes first; the general sentence stands in when szError was
        // left empty.
        m_strError = job.szError[0] ? job.szError : strPath + " could not be written";
        return false;
    }
}
