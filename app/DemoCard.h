#pragma once

#include <QString>

// The demo card: a disk image in the cache folder ("demo-card.img", 128 MiB) with a DOS
// partition table and one FAT32 partition holding a few generated JPEG photos in DCIM/100VORNK,
// two of them deleted so that a raw scan finds more than the file system lists. Made once with
// sfdisk, mkfs.fat and mtools (no mounting); later calls reuse it.
// False with a reason when a tool is missing or fails.
bool EnsureDemoCard(QString& strPath, QString& strError);
// Builds the image at strPath (replacing what is there).
bool CreateDemoCard(const QString& strPath, QString& strError);

// Where the demo card lives and how big it is.
QString DemoCardPath();
constexpr qint64 kDemoCardBytes = 128LL * 1024 * 1024;
constexpr qint64 kDemoPartitionOffset = 2048LL * 512;
// The photos the card's file system held; the ones marked deleted are removed after copying.
struct DEMO_PHOTO {
    const char* pszName;
    bool bDeleted;
};
extern const DEMO_PHOTO g_demoPhotos[6];
