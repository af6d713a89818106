// CFileLoader loads one local file or internet resource completely, into a
// byte buffer or through a writer reader, and can be cancelled from another
// thread while it blocks inside the reader. It can show a delayed wait
// message with progress, limit and offset what it reads, send request
// headers, report the server's response values, answer "not modified"
// against a local copy, check the content, and undo a gzip content encoding.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "KLByteBuffer.h"
#include "KLDate.h"
#include "KLFileName.h"
#include "KLOwnedPtr.h"
#include "KLReaderApi.h"
#include "KLString.h"
#include "KLStringArray.h"
#include "KLToolsApi.h"

// The loader that is loading on a cancel state; told when that state is
// cancelled.
class ICancelHelperCallback {
public:
    // Always true.
    virtual bool SetCancel(bool cancel) = 0;

protected:
    ~ICancelHelperCallback() = default;
};

// The cancel state a loader shares with whoever may cancel it.
struct CCancelHelper {
    std::atomic<bool> cancelled{false};
    // The loader loading at the moment, else null; set and cleared by it.
    std::atomic<ICancelHelperCallback*> callback{nullptr};

    // Marks the state cancelled (once) and aborts the loading loader's reader.
    void Cancel();
};

// Told the fraction done and asked whether to stop; plugged in by a caller.
class IKLLoadProgress {
public:
    virtual bool IsCancelRequested() = 0;
    virtual void OnProgress(float fraction) = 0;

protected:
    ~IKLLoadProgress() = default;
};

// Judges the first bytes of a buffer load; false fails the load.
class IKLContentCheck {
public:
    virtual bool CheckContent(const KLByteBuffer* buffer, uint32_t parameter) = 0;

protected:
    ~IKLContentCheck() = default;
};

// The request-list name whose value holds the extra request header lines,
// joined with "\n".
constexpr const wchar_t* KLInfoHeadersProperty = L"INFO_HEADERS";
constexpr const wchar_t* KLAcceptGzipHeader = L"Accept-Encoding: gzip";

class CFileLoader : public IKLWaitMessageCallback, public ICancelHelperCallback {
public:
    // Where readers come from; the reader library's generic reader unless a
    // caller (or a test) puts another factory here.
    using ReaderFactory = IKLReader* (*)(const wchar_t* pathOrUrl);

    CFileLoader();
    CFileLoader(const CFileLoader&) = delete;
    CFileLoader& operator=(const CFileLoader&) = delete;
    ~CFileLoader() override;

    // The request list back to INFO_HEADERS = "Accept-Encoding: gzip" alone,
    // no request data, request body freed. Always true.
    bool Reset();
    // Header lines for the next load, with "Accept-Encoding: gzip" added;
    // empty lines, lines holding CR or LF, and repeats (ignoring case, the
    // first kept) are dropped. Always true.
    bool SetInfoHeaders(const KLStringArray& lines);

    // Loads source into buffer (emptied first; may be null with a writer) or
    // through writer. localCopy names the caller's copy of the resource (or
    // is empty); since is 0 or that copy's date. openWriter in: open the
    // writer for writing after the source opened; out: it was opened.
    // True only when the whole source (or the first maximum bytes) arrived
    // and, when gzip-encoded, decoded. False on every failure, with buffer
    // empty: a load already running, a cancelled shared state, internet not
    // allowed, no reader, open failed, "not modified" (StatusCode "304"), a
    // source larger than the maximum with failIfLarger, a read error (-1), a
    // source of known size that ended early or an unknown one that gave
    // nothing, cancellation at any point, a write error, a failed content
    // check, memory, or a failed decoding; through a writer, a failure after
    // the writer opened deletes localCopy, which then holds no copy of the
    // resource. A gzip body with a maximum is read at most to twice the
    // maximum and 64 KiB (KLGzipReadBound), into a buffer at most to the
    // decoder's 32-bit length. Never throws.
    bool Load(const KLFileName& source, KLByteBuffer* buffer, IKLReader* writer, KLFileName localCopy,
              bool& openWriter, KLDate since);

    // Callable from any thread at any time: sets the cancel state in use and
    // aborts the reader of the load under way (closing it when the reader
    // cannot abort by itself). Always true.
    bool SetCancel(bool cancel) override;
    void OnCancel() override;

    // Options: public fields a caller sets between loads.
    CCancelHelper ownCancel;
    CCancelHelper* cancelState;      // never null; the own one unless shared
    IKLLoadProgress* progress;       // not owned
    int64_t maximumBytes;            // > 0 limits what is read (and decoded)
    bool failIfLarger;               // a larger source fails instead of being cut
    uint64_t startOffset;            // lowered to a known size when larger
    IKLContentCheck* contentCheck;   // not owned
    uint32_t contentCheckParameter;
    int32_t contentCheckSize;        // bytes read before the check runs
    bool checkAtEnd;                 // check a source shorter than the check size at its end
    KLString requiredContent;        // must occur in the bytes (ANSI or UTF-16) when not empty
    bool showWaitMessage;
    uint32_t waitDelay;              // ms
    bool waitFactoryFlag;
    bool waitTitleOnly;
    KLString waitTitle;              // filled at the first load with a wait message
    KLString waitText;
    bool allowInternet;
    bool alwaysGeneric;              // local files too through the generic reader
    KLStringArray requestList;       // names and values in turn
    uint64_t requestDataSize;
    const void* requestData;
    uint32_t timeout;                // ms, for an internet reader
    KLByteBuffer requestBody;        // storage a caller may point requestData at
    ReaderFactory readerFactory;

    // Response values of the last generic load.
    KLString location;
    KLString allHeaders;
    KLString statusCode;

private:
    bool LoadLocal(const KLFileName& source, KLByteBuffer* buffer);
    bool LoadGeneric(const KLFileName& source, KLByteBuffer* buffer, IKLReader* writer,
                     const KLFileName& localCopy, bool& openWriter, IKLWaitMessage* wait, KLDate since);
    // Reads the opened source (and decodes it); the writer closed after.
    bool Transfer(IKLReader* reader, KLByteBuffer* buffer, IKLReader* writer, const KLFileName& localCopy,
                  bool isUrl, IKLWaitMessage* wait);
    // gzipped: the body is gzip-encoded, so the maximum bounds what it
    // decodes to, not the bytes that come in.
    bool ReadLoop(IKLReader* reader, KLByteBuffer* buffer, IKLReader* writer, bool isUrl, int64_t total,
                  bool gzipped, IKLWaitMessage* wait);
    bool Decode(KLByteBuffer* buffer, IKLReader* writer, const KLFileName& localCopy);
    void SendRequest(IKLReader* reader);
    void ShowProgress(IKLWaitMessage* wait, bool isUrl, int64_t done, int64_t toRead);
    bool Cancelled() const { return cancelState->cancelled.load(); }

    CRITICAL_SECTION m_lock;           // the reader and the cancel state
    KLOwnedPtr<IKLReader> m_reader;    // the generic reader of the load under way
    bool m_loading;
};

// What a load counts as an unreported size.
constexpr int64_t KLUnreportedSize = INT64_MAX;

// How much of a gzip body a load reads; 64-bit throughout, so that it holds
// past 2 GiB. With a maximum of decoded bytes: deflate adds at most a few
// bytes per 64 KiB even to data it cannot compress, so a body longer than
// twice the maximum and 64 KiB that still decodes to less is padding (empty
// blocks, say), read no further. A body decoded from memory is read no
// further than the decoder takes.
struct KLGzipReadBound {
    // maximum: of decoded bytes, 0 or less for none; largestInput: the
    // longest body the decoding takes (KLGzipDecoder::kLargestInput from
    // memory, KLUnreportedSize from a file).
    KLGzipReadBound(int64_t maximum, int64_t largestInput);

    // True when the first done bytes are to be decoded to see whether they
    // pass the maximum: each time the body has doubled, so that the probes
    // together cost about one decoding of the whole, and at the limit.
    // Never without a maximum.
    bool ProbeDue(int64_t done);

    // The most bytes read. A body that reaches it counts only for what its
    // bytes up to it decode to; without a maximum it is one byte past the
    // longest body the decoding takes, the byte that tells it cannot be.
    int64_t limit;
    bool probes;
    int64_t nextProbe = 0;
};
