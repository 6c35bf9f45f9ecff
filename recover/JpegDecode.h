#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// How far a JPEG image decodes.
struct JPEG_DECODE {
    bool bWhole = false;      // to its end without a complaint
    bool bHeaderRead = false; // its headers up to the first scan were usable
    uint64_t nFirstBad = 0;   // without bWhole: the decoder's position in the data at its first complaint
    // Neither whole nor damaged is known: its bytes could not be read, or decoding it needed more
    // memory than it was allowed (a progressive image keeps every coefficient until its last scan).
    bool bUnknown = false;
};

// A JPEG image's bytes for a decode that takes them piece by piece, so that the memory it holds
// does not grow with the image.
class CJpegSource {
  public:
    virtual ~CJpegSource() = default;
    virtual uint64_t Size() const = 0;
    // Points pBytes at the bytes from nPos (< Size()) on, nBytes >= 1 of them; they stay valid
    // until the next call. False when they cannot be read.
    virtual bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) = 0;
};

// Decodes the JPEG image held in pData..nBytes with libjpeg-turbo up to its first complaint: a
// code no table has, a restart marker out of turn, data left over or missing at the end, a header
// it cannot use. Every coefficient is entropy-decoded; only the pixels are made small, for speed.
// A single-scan Huffman image (what cameras write) is first followed by a faster pass that only
// steps over its codes; libjpeg-turbo decodes it only when that pass finds something amiss, so
// the verdict and the position are libjpeg-turbo's in every case.
JPEG_DECODE DecodeJpeg(const uint8_t* pData, size_t nBytes);

// Memory that the decodes of several threads share for the images that keep all their
// coefficients until their last scan (progressive ones, or several scans): such a decode first
// takes what they need, waiting while others hold it, so that together they never hold more.
// Memory lent to something that can let it go (a cache) is asked back before a decode waits.
class CJpegMemoryBudget {
  public:
    explicit CJpegMemoryBudget(size_t nBytes) : m_nTotal(nBytes), m_nFree(nBytes) {}
    // False at once when nBytes is more than the whole budget; else takes them once they are free,
    // asking the lender for what is short first.
    bool Take(size_t nBytes);
    // Takes nBytes only when they are free and no decode waits for memory: what a lender takes
    // never holds a decode up.
    bool TryTake(size_t nBytes);
    void Give(size_t nBytes);
    // fnReclaim(nBytes) lets go of up to about nBytes lent through TryTake, giving them back
    // through Give, and says how many; it is called without the budget's lock held. Set before
    // the budget is shared.
    void SetReclaim(std::function<size_t(size_t)> fnReclaim) { m_fnReclaim = std::move(fnReclaim); }

  private:
    const size_t m_nTotal;
    size_t m_nFree;
    size_t m_nWaiting = 0; // decodes in Take
    std::function<size_t(size_t)> m_fnReclaim;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// The same, reading the image from source. With nMaxDecoderBytes (0: no limit), a decode that
// would need more memory than that ends bUnknown. With pBudget, an image that keeps all its
// coefficients takes them from it first, on top of nMaxDecoderBytes, and ends bUnknown when they
// are more than the whole budget.
JPEG_DECODE DecodeJpeg(CJpegSource& source, size_t nMaxDecoderBytes, CJpegMemoryBudget* pBudget = nullptr);

// The same verdict from libjpeg-turbo alone, without the faster pass: what DecodeJpeg is
// measured and compared against. (libjpeg-turbo's own verdict on some damage depends on how its
// input comes: it passes over a bad code where it has many bytes at hand, not where it has few.)
JPEG_DECODE DecodeJpegWithLibjpeg(const uint8_t* pData, size_t nBytes);
JPEG_DECODE DecodeJpegWithLibjpeg(CJpegSource& source);
