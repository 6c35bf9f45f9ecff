// Arbitrary bytes as the start of a JPEG through the Exif reader: it reads only what it is
// given (the sanitizers tell), and any name it makes is safe once claimed.
#include "recover/ExifName.h"
#include "recover/PhotoNames.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // A copy of exactly nSize bytes, so that any read past them is caught.
    std::vector<uint8_t> data(pData, pData + nSize);
    EXIF_NAMING naming;
    if (ReadExifNaming(data.data(), data.size(), naming)) {
        std::string strName = ExifPhotoName(naming);
        CPhotoNames names;
        std::string strSafe = names.Claim(strName.empty() ? "x" : strName);
        if (strSafe.empty() || strSafe.find('/') != std::string::npos)
            std::abort();
    }
    return 0;
}
