#pragma once

#include <string>

// Opens the certificate module (check/CertificatePdf.h) for `check --report-dir`, the way the
// chart module is opened (cli/ModuleLoader.h): Qt is loaded only when a certificate is written.
class CCertificatePdfLoader {
  public:
    bool Load();
    // Writes the PDF of the certificate's HTML (loading the module if that was not done); false
    // with Error() when it was not written.
    bool Write(const std::string& strHtml, const std::string& strPath);
    const std::string& Error() const { return m_strError; }

  private:
    void* m_pEntry = nullptr;
    std::string m_strError;
};
