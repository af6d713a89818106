#include "KLFileLoader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>

#include "KLDllWrappers.h"
#include "KLEncoding.h"
#include "KLFile.h"
#include "KLFileSystem.h"
#include "KLFormat.h"
#include "KLGzipDecoder.h"
#include "KLMap.h"
#include "KLNumber.h"
#include "KLPath.h"
#include "KLStringEdit.h"
#include "KLTimer.h"
#include "KLTools.h"

namespace {

constexpr int64_t kLocalChunk = 1 << 20;
constexpr int64_t kStreamChunk = 1 << 16;
// An announced size is reserved up to this much before the first byte: a
// server may announce gigabytes and then stall. Beyond it the buffer grows
// as the bytes come.
constexpr int64_t kLargestUpFront = int64_t{64} << 20;
// What a gzip body may hold beyond twice its decoded maximum: its header,
// trailer and block overheads, with room to spare.
constexpr int64_t kGzipSlack = int64_t{64} << 10;
// Dedupe by comparing every pair up to this many lines, by hash beyond.
constexpr int kPairwiseDedupeLimit = 16;

bool IsUrl(const KLFileName& file) { return std::wcsstr(file.path.GetText(), L"://") != nullptr; }

void TakeResponseValue(IKLReader* reader, const wchar_t* name, KLString& out) {
    KLTakeBstr(out, reader->GetResponseValue(name).text);
}

// The bytes hold text in its ANSI form or as UTF-16.
bool ContainsText(const KLByteBuffer& buffer, const KLString& text) {
    // The text OK is looked for as the bytes 4F 4B, then as 4F 00 4B 00. An empty ANSI form is
    // skipped, since it would be a pattern of length 0.
    std::unique_ptr<char[]> ansi(KLWideToAnsi(text.GetText()));
    if (ansi && ansi[0] &&
        buffer.Find(reinterpret_cast<const uint8_t*>(ansi.get()), static_cast<int64_t>(std::strlen(ansi.get()))) >= 0)
        return true;
    return buffer.Find(reinterpret_cast<const uint8_t*>(text.GetText()),
                       static_cast<int64_t>(text.GetLength()) * 2) >= 0;
}

// Room for n more bytes, committed. The block at least doubles (up to limit,
// the most the load may hold), so that a body of unknown or large size is
// copied a bounded number of times; when a doubled block cannot be had,
// just enough.
uint8_t* GrowFor(KLByteBuffer& buffer, int64_t n, int64_t limit) {
    const int64_t extra =
        std::min(std::max(buffer.capacity, kStreamChunk), std::max<int64_t>(0, limit - buffer.capacity));
    if (uint8_t* room = buffer.Extend(n, false, extra, true)) return room;
    return buffer.Extend(n, false, 0, true);
}

// Room grown ahead of the end goes back (a buffer that could not move keeps
// it); always true.
bool Fitted(KLByteBuffer* buffer) {
    if (buffer) buffer->GiveBackSpare();
    return true;
}

bool GzipEncoded(IKLReader* reader) {
    KLString encoding;
    TakeResponseValue(reader, L"ContentEncoding", encoding);
    if (encoding.IsEmpty()) return false;
    IKLStringHelper* strings = KLToolsStringHelper();
    return strings && strings->FindNoCase(encoding.GetText(), L"gzip", 3) >= 0;
}

// The listener is throttled: the first pass, a move to exactly 0 or 1, or a
// step of 0.005 after more than half a second.
struct ProgressThrottle {
    KLTimer timer;
    float last = -1.0f;
    int reports = 0;

    bool Due(float fraction) {
        if (reports == 0) return true;
        // The end values skip the time limit, so a finished load can report 1 however soon it
        // follows the last report; comparing with last keeps it from being told twice.
        if (fraction == 0.0f || fraction == 1.0f) return fraction != last;
        return std::fabs(fraction - last) >= 0.005f && timer.GetElapsedMs(false) / 1000.0 > 0.5;
    }
    void Reported(float fraction) {
        last = fraction;
        ++reports;
        timer.Restart();
    }
};

}  // namespace

KLGzipReadBound::KLGzipReadBound(int64_t maximum, int64_t largestInput) : probes(maximum > 0) {
    if (probes)
        limit = std::min(maximum > (INT64_MAX - kGzipSlack) / 2 ? INT64_MAX : 2 * maximum + kGzipSlack, largestInput);
    else
        limit = largestInput < INT64_MAX ? largestInput + 1 : INT64_MAX;
}

bool KLGzipReadBound::ProbeDue(int64_t done) {
    if (!probes || (done < nextProbe && done < limit)) return false;
    nextProbe = done > INT64_MAX / 2 ? INT64_MAX : done * 2;
    return true;
}

// exchange returns the earlier value, so only the first call reaches the loader. The flag is set
// before the callback is read: a loader on a shared state that registers too late to be called
// still finds the flag when it polls.
void CCancelHelper::Cancel() {
    if (!cancelled.exchange(true))
        if (ICancelHelperCallback* loader = callback.load()) loader->SetCancel(true);
}

CFileLoader::CFileLoader()
    : cancelState(&ownCancel),
      progress(nullptr),
      maximumBytes(-1),
      failIfLarger(false),
      startOffset(0),
      contentCheck(nullptr),
      contentCheckParameter(0),
      contentCheckSize(0),
      checkAtEnd(true),
      showWaitMessage(false),
      waitDelay(4000),
      waitFactoryFlag(true),
      waitTitleOnly(false),
      waitText(L"Working..."),
      allowInternet(true),
      alwaysGeneric(true),
      requestDataSize(0),
      requestData(nullptr),
      timeout(20000),
      requestBody{},
      readerFactory(KLCreateGenericReader),
      m_loading(false) {
    InitializeCriticalSection(&m_lock);
    Reset();
}

CFileLoader::~CFileLoader() {
    {
        // The inner scope ends the lock before DeleteCriticalSection, which must not be given a
        // section that is still owned.
        KLScopedLock lock(&m_lock);
        m_reader.Reset();
    }
    DeleteCriticalSection(&m_lock);
    requestBody.Free();
}

bool CFileLoader::Reset() {
    requestList.RemoveAll();
    SetInfoHeaders(KLStringArray());
    requestBody.Free();
    requestData = nullptr;
    requestDataSize = 0;
    return true;
}

bool CFileLoader::SetInfoHeaders(const KLStringArray& lines) {
    // Works on a copy, with the gzip line added last: as the first of equal lines stays, a
    // caller's own gzip line keeps its place. The lines "A: 1" and "a: 1" end as "A:
    // 1\nAccept-Encoding: gzip".
    KLStringArray kept;
    kept.Assign(lines);
    kept.Add(KLString(KLAcceptGzipHeader));
    // A CR or LF inside a line would smuggle a header line of its own.
    for (int i = kept.GetCount() - 1; i >= 0; --i)
        if (kept[i].IsEmpty() || std::wcspbrk(kept[i].GetText(), L"\r\n")) kept.RemoveAt(i, 1);

    if (kept.GetCount() <= kPairwiseDedupeLimit) {
        // Going backwards, a removal shifts only lines already judged, and each line is compared
        // just with those before it, so the first of a group stays.
        for (int i = kept.GetCount() - 1; i >= 1; --i) {
            for (int j = 0; j < i; ++j) {
                if (kept[i].CompareNoCase(kept[j].GetText()) == 0) {
                    kept.RemoveAt(i, 1);
                    break;
                }
            }
        }
    } else {
        KLStringCRCUniqueList<0> seen;
        for (int i = 0; i < kept.GetCount();) {
            bool added = false;
            seen.AddHash(KLHashNoCase(kept[i].GetText()), added);
            if (added)
                ++i;
            else
                kept.RemoveAt(i, 1);
        }
    }

    KLString joined;
    kept.Join(joined, L"\n", false);
    // Names stand at even places; a value that happens to read INFO_HEADERS
    // is not a name.
    for (int i = 0; i + 1 < requestList.GetCount(); i += 2) {
        if (requestList[i].CompareNoCase(KLInfoHeadersProperty) == 0) {
            requestList[i + 1] = joined;
            return true;
        }
    }
    requestList.Add(KLString(KLInfoHeadersProperty));
    requestList.Add(joined);
    return true;
}

// The lock pairs with the one around reader creation in LoadGeneric. A cancel that comes after it
// finds the reader and aborts it; one that comes before leaves the flag, which LoadGeneric tests
// right after creating the reader. The lock also keeps Load from releasing the reader during
// Abort.
bool CFileLoader::SetCancel(bool cancel) {
    KLScopedLock lock(&m_lock);
    cancelState->cancelled.store(cancel);
    if (cancel && m_reader) {
        if (!m_reader->Abort()) m_reader->Close();
    }
    return true;
}

void CFileLoader::OnCancel() { SetCancel(true); }

bool CFileLoader::Load(const KLFileName& source, KLByteBuffer* buffer, IKLReader* writer, KLFileName localCopy,
                       bool& openWriter, KLDate since) {
    // A shared state that is already cancelled refuses the load, while the loader's own flag is
    // cleared below, so a cancel sent between loads does not stop the next one.
    if (cancelState != &ownCancel && Cancelled()) return false;
    if (m_loading) return false;
    m_loading = true;
    {
        KLScopedLock lock(&m_lock);
        m_reader.Reset();
        cancelState->callback.store(this);
        if (ownCancel.cancelled.load()) ownCancel.cancelled.store(false);
    }
    if (buffer) buffer->Free();

    bool result = false;
    IKLWaitMessage* wait = nullptr;
    try {
        if (showWaitMessage) {
            if (waitTitle.IsEmpty())
                KLTranslateText(waitTitle, IsUrl(source) ? L"Internet resource" : L"Local resource");
            if (IKLWaitMessageFactory* factory = KLToolsWaitMessageFactory())
                wait = factory->Create(waitText.GetText(), static_cast<int>(waitDelay), 0, waitFactoryFlag, false,
                                       false, static_cast<IKLWaitMessageCallback*>(this), true, 0);
        }
        // The direct file path serves buffers only, so a writer forces the generic one even with
        // alwaysGeneric off.
        if (alwaysGeneric || writer)
            result = LoadGeneric(source, buffer, writer, localCopy, openWriter, wait, since);
        else
            result = LoadLocal(source, buffer);
    } catch (...) {
        result = false;
    }
    delete wait;
    // An empty load holds no block, whatever room the reads had.
    if (buffer && (!result || buffer->size == 0)) buffer->Free();
    // Request lines, data and body apply to one load: a caller sets them again before the next. An
    // exception from Reset is held here too, so the steps after it still run.
    try {
        Reset();
    } catch (...) {
    }
    {
        KLScopedLock lock(&m_lock);
        m_reader.Reset();
        cancelState->callback.store(nullptr);
    }
    m_loading = false;
    return result;
}

bool CFileLoader::LoadLocal(const KLFileName& source, KLByteBuffer* buffer) {
    if (!buffer) return false;
    KLFile file(source);
    file.access = KLFileAccessRead;
    file.share = KLFileShareRead | KLFileShareWrite;
    file.creation = KLFileCreation::OpenExisting;
    file.sequentialScan = true;
    if (!file.Open()) return false;

    DWORD high = 0;
    const DWORD low = GetFileSize(file.handle, &high);
    // 0xFFFFFFFF can also be the low half of a valid large size, so GetLastError has to tell an
    // error apart.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    int64_t size = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);

    if (startOffset > 0) {
        // With 100 bytes and an offset of 150, the field itself becomes 100 and 0 bytes remain;
        // the load succeeds and is empty.
        if (startOffset > static_cast<uint64_t>(size)) startOffset = static_cast<uint64_t>(size);
        size -= static_cast<int64_t>(startOffset);
        LARGE_INTEGER to;
        to.QuadPart = static_cast<LONGLONG>(startOffset);
        if (!SetFilePointerEx(file.handle, to, nullptr, FILE_BEGIN)) return false;
    }

    int64_t n = size;
    if (maximumBytes > 0 && maximumBytes < size) {
        if (failIfLarger) return false;
        n = maximumBytes;
    }
    uint8_t* room = buffer->Extend(n, false, 0, true);
    if (!room && n > 0) return false;
    // One ReadFile takes a 32-bit count: large files come in several.
    int64_t done = 0;
    while (done < n) {
        // A 3 GiB file takes at least three reads of up to 1 GiB. A read that returns 0 before n
        // is reached, as when the file shrank after its size was taken, ends the loop and fails
        // the load.
        const DWORD ask = static_cast<DWORD>(std::min<int64_t>(n - done, 1 << 30));
        DWORD got = 0;
        if (!ReadFile(file.handle, room + done, ask, &got, nullptr) || got == 0) break;
        done += got;
    }
    return done == n;
}

void CFileLoader::SendRequest(IKLReader* reader) {
    reader->SetTimeout(static_cast<int>(std::min<uint32_t>(timeout, INT32_MAX)));
    reader->SetRequestData(requestData, static_cast<int>(requestDataSize));
    const int count = requestList.GetCount();
    if (count == 0) return;
    // SetProperties splits at every '|': a value holding one goes by itself.
    bool barInside = false;
    for (int i = 0; i < count && !barInside; ++i) barInside = std::wcschr(requestList[i].GetText(), L'|') != nullptr;
    if (!barInside) {
        KLString pairs;
        // Names and values alternate, giving text such as INFO_HEADERS|Accept-Encoding: gzip.
        requestList.Join(pairs, L"|", false);
        reader->SetProperties(pairs.GetText());
        return;
    }
    for (int i = 0; i < count; i += 2)
        reader->SetProperty(requestList[i].GetText(), i + 1 < count ? requestList[i + 1].GetText() : L"");
}

bool CFileLoader::LoadGeneric(const KLFileName& source, KLByteBuffer* buffer, IKLReader* writer,
                              const KLFileName& localCopy, bool& openWriter, IKLWaitMessage* wait,
                              KLDate since) {
    const bool askWriter = openWriter;
    openWriter = false;
    const bool isUrl = IsUrl(source);
    if (isUrl && !allowInternet) return false;
    // A body the reader cannot take whole is not sent cut short.
    if (requestDataSize > static_cast<uint64_t>(INT32_MAX)) return false;

    IKLReader* reader = nullptr;
    {
        KLScopedLock lock(&m_lock);
        const KLString text = source.ToText();
        if (readerFactory) m_reader.Attach(readerFactory(text.GetText()));
        reader = m_reader.Get();
    }
    if (!reader) return false;
    // A cancel that came before the reader existed had nothing to abort.
    if (Cancelled()) return false;

    if (isUrl) SendRequest(reader);
    const bool opened = reader->Open();
    TakeResponseValue(reader, L"Location", location);
    TakeResponseValue(reader, L"AllHeaders", allHeaders);
    TakeResponseValue(reader, L"StatusCode", statusCode);

    if (opened && since.value != 0) {
        KLString modified;
        allHeaders.ExtractLineAfter(modified, L"Last-Modified:", true);
        modified.Trim();
        IKLDateHelper* dates = modified.IsEmpty() ? nullptr : KLToolsDateHelper();
        const double day = dates ? dates->ParseDate(modified.GetText(), 0) : 0.0;
        if (day != 0.0 && since.value >= day) {
            // Equal sizes say "not modified" only when both are known.
            const int64_t remote = reader->GetSize();
            if (remote > 0 && remote == localCopy.GetSize(false)) {
                statusCode.SetInt64(304, 0, 10);
                return false;
            }
        }
    }

    if (askWriter) {
        if (!opened || !writer || !writer->OpenForWriting()) return false;
        openWriter = true;
    } else if (!opened) {
        if (writer) writer->Close();
        return false;
    }

    bool loaded = false;
    try {
        loaded = Transfer(reader, buffer, writer, localCopy, isUrl, wait);
    } catch (...) {
        if (writer) writer->Close();
    }
    // What a failed load wrote there is no copy of the resource.
    if (!loaded && writer && !localCopy.path.IsEmpty()) KLFileSystem::DeleteFile(localCopy.path);
    return loaded;
}

bool CFileLoader::Transfer(IKLReader* reader, KLByteBuffer* buffer, IKLReader* writer, const KLFileName& localCopy,
                           bool isUrl, IKLWaitMessage* wait) {
    int64_t total = reader->GetSize();
    if (startOffset > 0) {
        if (total > 0 && startOffset > static_cast<uint64_t>(total)) startOffset = static_cast<uint64_t>(total);
        if (total > 0) total -= static_cast<int64_t>(startOffset);
        // A reader left at the start would hand over the wrong bytes as these.
        if (reader->Seek(static_cast<int64_t>(std::min<uint64_t>(startOffset, INT64_MAX)), 0) == -1) {
            if (writer) writer->Close();
            return false;
        }
    }

    const bool gzipped = GzipEncoded(reader);
    const bool loaded = ReadLoop(reader, buffer, writer, isUrl, total, gzipped, wait);
    // The local copy is decoded once the writer has let go of it.
    if (writer) writer->Close();
    // A load cancelled after its last chunk is still a cancelled load: its
    // bytes may still be encoded.
    if (!loaded || Cancelled()) return false;
    if (!gzipped) return true;
    return Decode(buffer, writer, localCopy);
}

bool CFileLoader::ReadLoop(IKLReader* reader, KLByteBuffer* buffer, IKLReader* writer, bool isUrl, int64_t total,
                           bool gzipped, IKLWaitMessage* wait) {
    // A size of 0 may mean "cannot tell": read to find out. Only an empty
    // source that said 0 may end empty.
    const bool known = total > 0;
    const bool mayBeEmpty = total == 0;
    int64_t toRead = known ? total : KLUnreportedSize;
    // A gzip body is read until the decoder has more than the maximum, the
    // body ends or its bound is reached; the maximum applies to what it
    // decodes to (Decode). Into a buffer it is decoded from memory, through
    // a writer from the local copy.
    const bool decodedMaximum = gzipped && maximumBytes > 0;
    KLGzipReadBound bound(gzipped ? maximumBytes : -1,
                          gzipped && buffer ? KLGzipDecoder::kLargestInput : KLUnreportedSize);
    std::unique_ptr<KLGzipDecoder> gzipProbe;  // made at the first probe
    if (maximumBytes > 0 && !decodedMaximum) {
        if (!known) {
            toRead = maximumBytes;
        } else if (total > maximumBytes) {
            if (failIfLarger) return false;
            toRead = maximumBytes;
        }
    }
    const int64_t chunk = isUrl || !known ? kStreamChunk : kLocalChunk;
    if (buffer && known && !buffer->Extend(std::min({toRead, kLargestUpFront, bound.limit}), false, 0, false))
        return false;

    KLByteBuffer block{};  // the writer's bytes pass through here
    struct BlockFree {
        KLByteBuffer& b;
        ~BlockFree() { b.Free(); }
    } blockFree{block};
    if (!buffer && writer && !block.Extend(std::min(toRead, chunk), true, 0, true)) return false;

    ProgressThrottle throttle;
    const bool wantsCheck = buffer && (contentCheck || !requiredContent.IsEmpty());
    bool checked = !wantsCheck;
    int64_t done = 0;
    for (;;) {
        int64_t n = std::min({toRead - done, chunk, bound.limit - done});
        if (!checked && contentCheckSize > 0 && done < contentCheckSize) n = std::min<int64_t>(n, contentCheckSize - done);

        int got = 0;
        bool writeError = false;
        if (buffer && n > 0) {
            uint8_t* room = GrowFor(*buffer, n, std::min(toRead, bound.limit));
            if (!room) return false;
            got = reader->Read(room, static_cast<int>(n));
            buffer->size = std::max<int64_t>(0, buffer->size - (n - std::max(got, 0)));
        } else if (writer && n > 0) {
            got = reader->Read(block.data, static_cast<int>(n));
            if (got > 0 && writer->Write(block.data, got) != got) writeError = true;
        }
        // A read error is a failed load, never a short one.
        if (got < 0) return false;
        done += got;
        const bool ended = n <= 0 || got == 0;

        if (wait) ShowProgress(wait, isUrl, done, toRead);
        if (progress) {
            const float fraction = toRead > 0 ? static_cast<float>(static_cast<double>(done) / toRead) : 0.0f;
            if (throttle.Due(fraction)) {
                throttle.Reported(fraction);
                progress->OnProgress(fraction);
            }
            if (progress->IsCancelRequested()) cancelState->Cancel();
        }

        bool checkFailed = false;
        if (!checked && (done >= contentCheckSize || ((done >= toRead || ended) && checkAtEnd))) {
            checked = true;
            if (contentCheck && !contentCheck->CheckContent(buffer, contentCheckParameter)) checkFailed = true;
            if (!checkFailed && !requiredContent.IsEmpty() && !ContainsText(*buffer, requiredContent))
                checkFailed = true;
        }

        if (Cancelled() || writeError || checkFailed) return false;
        // done never passes the bound's limit, which in memory is at most
        // the decoder's 32-bit length.
        if (buffer && !ended && bound.ProbeDue(done)) {
            if (!gzipProbe) gzipProbe = std::make_unique<KLGzipDecoder>();
            if (gzipProbe->DecodesPast(buffer->data, static_cast<int32_t>(done), maximumBytes)) return Fitted(buffer);
        }
        if (done >= toRead) {
            // Cut at the maximum: with failIfLarger a source of unreported
            // size must show that nothing follows.
            if (!known && maximumBytes > 0 && failIfLarger) {
                uint8_t probe;
                const int more = reader->Read(&probe, 1);
                if (more != 0) return false;
            }
            return Fitted(buffer);
        }
        // Socket-style readers hand over what they have: only 0 is the end.
        if (ended) return !known && (done > 0 || mayBeEmpty) && Fitted(buffer);
        // The local copy's decoding keeps what its bytes give under the
        // maximum; in memory the last probe found too little, or, without a
        // maximum, the body is too long to decode.
        if (done >= bound.limit) return !buffer && decodedMaximum;
    }
}

void CFileLoader::ShowProgress(IKLWaitMessage* wait, bool isUrl, int64_t done, int64_t toRead) {
    KLString action, doneText, text;
    KLTranslateText(action, isUrl ? L"Downloading" : L"Reading");
    KLFormatByteSize(doneText, done);
    if (waitTitleOnly && !waitTitle.IsEmpty()) {
        const KLFormatArg title = KLFormatArg::MakeString(&waitTitle), amount = KLFormatArg::MakeString(&doneText);
        const KLFormatArg* args[] = {&title, &amount};
        KLFormatString(L"%s  (%s", args, 2, text);
    } else {
        const KLFormatArg word = KLFormatArg::MakeString(&action), title = KLFormatArg::MakeString(&waitTitle),
                          amount = KLFormatArg::MakeString(&doneText);
        const KLFormatArg* args[] = {&word, &title, &amount};
        KLFormatString(L"%s '%s'  (%s", args, 3, text);
    }
    int percent = 0;
    if (toRead > 0 && toRead < KLUnreportedSize) {
        KLString of, whole;
        KLTranslateText(of, L"of");
        KLFormatByteSize(whole, toRead);
        text.AppendChar(L' ');
        text.Append(of);
        text.AppendChar(L' ');
        text.Append(whole);
        // 5 MB done of 20 MB gives 25. When a maximum cuts the load, the percentage is of that
        // maximum.
        percent = static_cast<int>(done * 100 / toRead);
    }
    text.AppendChar(L')');
    wait->SetText(text.GetText(), L"", percent);
}

bool CFileLoader::Decode(KLByteBuffer* buffer, IKLReader* writer, const KLFileName& localCopy) {
    KLGzipDecoder decoder;
    if (buffer) {
        // The decoder takes a 32-bit length: a larger download is not cut.
        if (buffer->size > KLGzipDecoder::kLargestInput) return false;
        KLByteBuffer decoded{};
        if (!decoder.DecodeBuffer(&decoded, buffer->data, static_cast<int32_t>(buffer->size), maximumBytes,
                                  failIfLarger))
            return false;
        buffer->Free();
        *buffer = decoded;
        return true;
    }
    return writer && decoder.DecodeFile(localCopy.path, KLString(), maximumBytes, failIfLarger);
}

bool KLReadFileToBuffer(KLByteBuffer* out, const KLFileName& file) {
    if (!out) return false;
    CFileLoader loader;
    bool openWriter = false;
    const bool loaded = loader.Load(file, out, nullptr, KLFileName(), openWriter, KLDate());
    if (!loaded) out->Free();
    return loaded;
}
