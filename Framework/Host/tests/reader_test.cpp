/*
 * Checks the reader base class VBaseReader and the forwarding CWrappingReader through the
 * IKLReader interface. The base is driven through StubReader, which supplies the operations the
 * base lacks and exposes its fields. The wrapper sits over RecordingReader, which logs calls as
 * text and gives telltale answers, or over a FileReader on a temporary file. Readers made with new
 * are deleted through the interface pointer, and a listener set on one is told during that
 * destruction. Strings come back as BSTRs that the caller frees through TakeText, except the two
 * that RecordingReader owns itself.
 */
#include "KLReader.h"

#include <gtest/gtest.h>
#include <oleauto.h>
#include <windows.h>

#include <climits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KLHostApi.h"

namespace {

// Takes ownership of the BSTR and frees it, so each holder may be passed here once. A null BSTR
// becomes "<null>", which keeps it apart from an empty one. The length comes from SysStringLen, so
// text after an embedded null character is not lost.
std::wstring TakeText(KLBstrHolder holder) {
    std::wstring text = holder.text ? std::wstring(holder.text, SysStringLen(holder.text)) : L"<null>";
    SysFreeString(holder.text);
    return text;
}

// ---------------------------------------------------------------------------
// Doubles

// A concrete reader with a size the test sets; it records the pairs that
// reach SetProperty and shows the base's fields.
class StubReader : public VBaseReader {
public:
    // GetSize answers this, and through it the base's GetSizeOrZero and the seeks counted from the
    // end.
    int64_t size = 1000;
    // Keeps every call in order, repeats included, whereas the base's map keeps one entry for
    // names that differ only in case. Comparing the two shows both the splitting and the merging.
    std::vector<std::pair<std::wstring, std::wstring>> propertyCalls;

    bool Open() override { return true; }
    void Close() override {}
    int Read(void*, int) override { return -1; }
    int Write(const void*, int) override { return -1; }
    int64_t GetSize() override { return size; }
    int64_t GetPosition() override { return 0; }
    int Seek(int64_t, int) override { return -1; }
    void Reserved1() override {}
    bool IsUnseekable() override { return false; }
    bool IsRemoteStream() override { return false; }
    void Reserved3() override {}
    // A new BSTR for each call, which the caller has to free.
    KLBstrHolder GetResponseValue(const wchar_t*) override { return {SysAllocString(L"")}; }

    // SetProperties of the base reaches this override by virtual dispatch, which is how the tests
    // see the pairs it splits out.
    void SetProperty(const wchar_t* name, const wchar_t* value) override {
        propertyCalls.emplace_back(name ? name : L"<null>", value ? value : L"<null>");
        // Passes on the original pointers, so the base still meets a null value as null and not as
        // the "<null>" text logged above.
        VBaseReader::SetProperty(name, value);
    }

    int PropertyCount() const { return m_properties.entries; }
    int Timeout() const { return m_timeout; }
    const void* RequestData() const { return m_requestData; }
    int RequestSize() const { return m_requestSize; }
    bool FirstFlag() const { return m_firstFlag; }
    // The interface can read this field but has no call that sets it, so the tests write it here
    // as a derived reader would.
    void SetStateField(int state) { m_state = state; }
    void SetSecondFlagField(bool value) { m_secondFlag = value; }
};

// The order of the members matters: the tests fill them by position, so {false, true, false} means
// a remote stream. All false is a plain file that opens and seeks.
struct FileReaderOptions {
    bool failOpen = false;
    bool remote = false;
    bool unseekable = false;
};

// A reader over a real file, as the host hands them out.
class FileReader : public VBaseReader {
public:
    FileReader(std::wstring path, FileReaderOptions options) : m_path(std::move(path)), m_options(options) {}
    // Deleting an open reader must release its handle, or the temporary file behind it could not
    // be deleted.
    ~FileReader() override { Close(); }

    bool Open() override {
        // Lets Open be called again without losing the earlier handle; reading then starts from
        // the beginning.
        Close();
        // Comes after Close, so a refused Open leaves the reader closed and its later operations
        // answer -1.
        if (m_options.failOpen) return false;
        // Sharing is for reading only, so the file cannot be deleted while this handle is open. A
        // test has to delete its readers before the TempFile goes.
        m_file = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_file != INVALID_HANDLE_VALUE;
    }
    void Close() override {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        // The reset makes a second Close harmless, and it is the mark by which the other
        // operations know the reader is closed.
        m_file = INVALID_HANDLE_VALUE;
    }
    int Read(void* buffer, int bytes) override {
        DWORD got = 0;
        // A negative count has to stop here, since the cast to DWORD would turn -1 into
        // 4294967295.
        if (m_file == INVALID_HANDLE_VALUE || bytes < 0) return -1;
        // At the end of the file ReadFile succeeds with no bytes, so 0 means the end and -1 a
        // failure.
        return ReadFile(m_file, buffer, static_cast<DWORD>(bytes), &got, nullptr) ? static_cast<int>(got) : -1;
    }
    int Write(const void*, int) override { return -1; }
    int64_t GetSize() override {
        LARGE_INTEGER size;
        // A closed reader has size -1, which GetSizeOrZero of the base turns into 0.
        if (m_file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_file, &size)) return -1;
        return size.QuadPart;
    }
    int64_t GetPosition() override {
        LARGE_INTEGER zero{}, position;
        // Moving by zero from the current place reports the position without changing it.
        if (m_file == INVALID_HANDLE_VALUE || !SetFilePointerEx(m_file, zero, &position, FILE_CURRENT)) return -1;
        return position.QuadPart;
    }
    int Seek(int64_t offset, int origin) override {
        if (m_file == INVALID_HANDLE_VALUE || m_options.unseekable) return -1;
        LARGE_INTEGER target;
        // The base turns offset and origin into a position from the beginning, asking GetSize when
        // it counts from the end. With 1000 bytes, offset -10 and origin 2 the target is 990, so
        // the call below can use FILE_BEGIN for each origin.
        target.QuadPart = ResolveSeekTarget(GetPosition(), offset, origin);
        // Success is 0, not the new position; callers ask GetPosition for that.
        return SetFilePointerEx(m_file, target, nullptr, FILE_BEGIN) ? 0 : -1;
    }
    void Reserved1() override {}
    bool IsUnseekable() override { return m_options.unseekable; }
    bool IsRemoteStream() override { return m_options.remote; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return {SysAllocString(L"")}; }

private:
    std::wstring m_path;
    FileReaderOptions m_options;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

// A host that hands out file readers with the options it is given.
class FakeHost : public IKLPluginHost {
public:
    // Copied into each reader as it is made, so a change reaches only readers opened afterwards.
    FileReaderOptions options;

    void Reserved1() override {}
    // The reader comes back not yet opened and belongs to the caller, who calls Open and later
    // deletes it. The flag and the number are ignored.
    IKLReader* OpenReader(const wchar_t* path, bool, int) override { return new FileReader(path, options); }
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
};

// Keeps the pointers only to compare them later. Once the deletion is over they no longer point to
// a reader and must not be followed.
class RecordingListener : public IKLReaderListener {
public:
    std::vector<IKLReader*> destroyed;
    void ReaderDestroyed(IKLReader* reader) override { destroyed.push_back(reader); }
};

// Every operation records its name and arguments and answers a value that no
// base reader would give.
class RecordingReader : public IKLReader {
public:
    std::vector<std::string> calls;
    // Owned by this object and handed out without a copy, so callers must not free it. In return a
    // test can compare pointers and prove that the wrapper made no copy of its own.
    BSTR responseValue = SysAllocString(L"response");
    BSTR propertyValue = SysAllocString(L"property");

    ~RecordingReader() override {
        SysFreeString(responseValue);
        SysFreeString(propertyValue);
    }

    // The comma operator logs first and then yields the value. The base answers -1 here, so 41 can
    // only have come from this reader.
    int GetState() override { return Note("GetState()"), 41; }
    bool OpenForWriting() override { return Note("OpenForWriting()"), true; }
    bool Open() override { return Note("Open()"), true; }
    void Close() override { Note("Close()"); }
    // The answer is built from the count, so 7 gives 107 and proves that the argument arrived.
    // Write adds 200 instead, which tells the two calls apart.
    int Read(void* buffer, int bytes) override { return Note("Read", buffer, bytes), bytes + 100; }
    int Write(const void* buffer, int bytes) override { return Note("Write", buffer, bytes), bytes + 200; }
    int64_t GetSize() override { return Note("GetSize()"), 1000; }
    // Differs from GetSize on purpose: a wrapper that worked this out from the size would answer
    // 1000 and not 1001.
    int64_t GetSizeOrZero() override { return Note("GetSizeOrZero()"), 1001; }
    int64_t GetPosition() override { return Note("GetPosition()"), 333; }
    int Seek(int64_t offset, int origin) override { return Note("Seek", offset, origin), 444; }
    void Reserved1() override { Note("Reserved1()"); }
    bool Reserved2() override { return Note("Reserved2()"), true; }
    bool IsUnseekable() override { return Note("IsUnseekable()"), true; }
    bool IsRemoteStream() override { return Note("IsRemoteStream()"), true; }
    bool GetSecondFlag() override { return Note("GetSecondFlag()"), true; }
    void Reserved3() override { Note("Reserved3()"); }
    KLBstrHolder GetResponseValue(const wchar_t* name) override {
        return Note("GetResponseValue", name), KLBstrHolder{responseValue};
    }
    void SetTimeout(int ms) override { Note("SetTimeout", ms); }
    void SetRequestData(const void* data, int bytes) override { Note("SetRequestData", data, bytes); }
    void SetProperties(const wchar_t* pairs) override { Note("SetProperties", pairs); }
    void SetProperty(const wchar_t* name, const wchar_t* value) override { Note("SetProperty", name, value); }
    KLBstrHolder GetProperty(const wchar_t* name) override {
        return Note("GetProperty", name), KLBstrHolder{propertyValue};
    }
    void SetFirstFlag(bool value) override { Note("SetFirstFlag", value); }
    // The wrapper is expected to answer this one itself with the base's 0, so a 94 would show that
    // it forwarded the call.
    int Reserved4() override { return Note("Reserved4()"), 94; }
    bool Reserved5() override { return Note("Reserved5()"), true; }
    bool Reserved6() override { return Note("Reserved6()"), true; }
    void SetListener(IKLReaderListener* listener) override { Note("SetListener", listener); }
    bool Abort() override { return Note("Abort()"), true; }
    bool Reserved7() override { return Note("Reserved7()"), true; }
    double Reserved8() override { return Note("Reserved8()"), 8.5; }
    int Reserved9() override { return Note("Reserved9()"), 99; }

    // Static and public so that the tests build their expected text with the same formatting as
    // the log. Describe("SetTimeout", 1234) gives SetTimeout(1234).
    template <typename... A>
    static std::string Describe(const char* name, A... args) {
        std::ostringstream out;
        out << name;
        // Without arguments the name stands alone, which is why such callers write the parentheses
        // into it, as in "Open()".
        if constexpr (sizeof...(A) > 0) {
            out << "(";
            // Empty for the first argument and a comma from then on; the fold below runs from left
            // to right.
            const char* sep = "";
            ((out << sep << Arg(args), sep = ","), ...);
            out << ")";
        }
        return out.str();
    }

private:
    template <typename... A>
    void Note(const char* name, A... args) {
        calls.push_back(Describe(name, args...));
    }
    // Chosen for wide strings, which a narrow stream would otherwise print as an address.
    static std::string Arg(const wchar_t* text) {
        std::string s;
        // Cuts each unit down to one char, which keeps the ASCII names and values used here
        // intact.
        for (const wchar_t* p = text; p && *p; ++p) s += static_cast<char>(*p);
        // The quotes keep an empty string apart from a null pointer.
        return text ? "\"" + s + "\"" : "null";
    }
    // Prints the address, not the bytes. A char pointer would pick the template below and print as
    // text, so the tests cast their buffers to const void* when they build the expected call.
    static std::string Arg(const void* p) {
        std::ostringstream out;
        out << p;
        return out.str();
    }
    template <typename T>
    static std::string Arg(T value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};

// A temporary file with the bytes 0, 1, 2, ... (mod 251).
class TempFile {
public:
    // Writes the file and closes it again, so a reader can open it at once. A size of zero gives
    // an empty file.
    explicit TempFile(int size) {
        wchar_t folder[MAX_PATH];
        wchar_t name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        // With the number 0 this also creates the file to reserve the name, so the write below has
        // to accept a file that exists.
        GetTempFileNameW(folder, L"rdr", 0, name);
        path = name;
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        // A byte tells its place within a run of 251. Position 100 holds 100, and position 990
        // holds 237, since 990 - 3 * 251 = 237.
        for (int i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
        HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(size), &written, nullptr);
        CloseHandle(h);
    }
    // Fails while a reader still holds the file open.
    ~TempFile() { DeleteFileW(path.c_str()); }
    std::wstring path;
};

// ---------------------------------------------------------------------------
// VBaseReader

TEST(BaseReaderTest, AnswersOfTheBase) {
    StubReader r;
    // The tests call through the interface, as a holder of the reader would, and use r only for
    // the fields behind it.
    IKLReader& reader = r;
    EXPECT_EQ(reader.GetState(), -1);
    EXPECT_FALSE(reader.GetSecondFlag());
    EXPECT_FALSE(reader.OpenForWriting());
    EXPECT_FALSE(reader.Reserved2());
    EXPECT_EQ(reader.Reserved4(), 0);
    EXPECT_FALSE(reader.Reserved5());
    EXPECT_FALSE(reader.Reserved6());
    EXPECT_FALSE(reader.Abort()) << "not handled: the caller closes instead";
    EXPECT_FALSE(reader.Reserved7());
    EXPECT_EQ(reader.Reserved8(), -1.0);
    EXPECT_EQ(reader.Reserved9(), 0);

    // What a derived reader sets is what the interface answers.
    r.SetStateField(3);
    r.SetSecondFlagField(true);
    EXPECT_EQ(reader.GetState(), 3);
    EXPECT_TRUE(reader.GetSecondFlag());
}

TEST(BaseReaderTest, StoresTimeoutRequestDataAndFirstFlag) {
    StubReader r;
    IKLReader& reader = r;
    // Nine characters; the terminator is not part of the size passed below. The base keeps only
    // the address, so this array has to live as long as the request data is in use.
    char request[] = "POST body";
    reader.SetTimeout(2500);
    reader.SetRequestData(request, 9);
    reader.SetFirstFlag(true);
    EXPECT_EQ(r.Timeout(), 2500);
    EXPECT_EQ(r.RequestData(), request) << "kept by pointer, not copied";
    EXPECT_EQ(r.RequestSize(), 9);
    EXPECT_TRUE(r.FirstFlag());
}

// Each negative size becomes 0, not just the -1 of a closed file. The largest value shows that the
// result keeps all 64 bits.
TEST(BaseReaderTest, SizeOrZero) {
    const struct {
        int64_t size, expected;
    } cases[] = {{-1, 0}, {INT64_MIN, 0}, {0, 0}, {1, 1}, {1000, 1000}, {INT64_MAX, INT64_MAX}};
    for (const auto& c : cases) {
        StubReader r;
        r.size = c.size;
        EXPECT_EQ(static_cast<IKLReader&>(r).GetSizeOrZero(), c.expected) << c.size;
    }
}

// Items between bars are taken in turn as name and value. "A||B|2" gives A, nothing, B and 2,
// hence the pairs A with an empty value and B with 2. Null and empty text give no pair at all.
TEST(BaseReaderTest, SetPropertiesSplitsIntoPairs) {
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    const struct {
        const wchar_t* text;
        Pairs calls;   // what reaches SetProperty, in order
        int entries;   // names left in the map
    } cases[] = {
        // A trailing bar adds no item, so the last name has no value.
        {L"READ_ONLY|1|Set Support ICY Metadata|", {{L"READ_ONLY", L"1"}, {L"Set Support ICY Metadata", L""}}, 2},
        {L"A|1|B", {{L"A", L"1"}, {L"B", L""}}, 2},
        {L"NoBar", {{L"NoBar", L""}}, 1},
        {L"A||B|2", {{L"A", L""}, {L"B", L"2"}}, 2},
        {L"|x", {{L"", L"x"}}, 1},
        {L" A | 1 ", {{L" A ", L" 1 "}}, 1},  // no trimming
        {L"a|1|A|2", {{L"a", L"1"}, {L"A", L"2"}}, 1},
        {L"", {}, 0},
        {nullptr, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : L"<null>");
        StubReader r;
        IKLReader& reader = r;
        reader.SetProperties(c.text);
        // Compared before any lookup; the order and the repeats count here, while the entry count
        // below reflects merged names.
        EXPECT_EQ(r.propertyCalls, c.calls) << "each pair goes through the virtual SetProperty";
        EXPECT_EQ(r.PropertyCount(), c.entries);
        for (const auto& [name, value] : c.calls) {
            // A later pair for the same name (ignoring case) wins.
            std::wstring last;
            // Runs to the end without stopping, so the last match stays. For "a|1|A|2" both names
            // expect 2. The comparison is ordinal and ignores case, to match the lookup under
            // test.
            for (const auto& [n2, v2] : c.calls)
                if (CompareStringOrdinal(n2.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) last = v2;
            EXPECT_EQ(TakeText(reader.GetProperty(name.c_str())), last);
        }
    }
}

TEST(BaseReaderTest, PropertyNamesIgnoreCase) {
    StubReader r;
    IKLReader& reader = r;
    reader.SetProperty(L"READ_ONLY", L"1");
    reader.SetProperty(L"read_only", L"0");
    // One entry proves that the second call replaced the value instead of adding a name.
    EXPECT_EQ(r.PropertyCount(), 1);
    EXPECT_EQ(TakeText(reader.GetProperty(L"Read_Only")), L"0");
}

TEST(BaseReaderTest, PropertyValuesAreCopied) {
    StubReader r;
    IKLReader& reader = r;
    wchar_t value[] = L"HEAD";
    reader.SetProperty(L"HTTPREQUEST_TYPE", value);
    // If the reader had kept the pointer, the lookup below would now give XEAD.
    value[0] = L'X';
    EXPECT_EQ(TakeText(reader.GetProperty(L"httprequest_type")), L"HEAD");

    // A null value is stored as empty text. The lookup alone cannot show that, because a missing
    // name answers empty text too; the count of 2 below does.
    reader.SetProperty(L"Empty", nullptr);
    EXPECT_EQ(TakeText(reader.GetProperty(L"Empty")), L"");
    EXPECT_EQ(r.PropertyCount(), 2);
}

// Callers may read and free the answer without testing for null first. This is checked on a reader
// with no properties and on one whose map holds a different name.
TEST(BaseReaderTest, MissingPropertiesAnswerAnEmptyBstrNeverNull) {
    StubReader none;
    KLBstrHolder h = static_cast<IKLReader&>(none).GetProperty(L"READ_ONLY");
    ASSERT_NE(h.text, nullptr);
    EXPECT_EQ(SysStringLen(h.text), 0u);
    SysFreeString(h.text);

    StubReader some;
    IKLReader& reader = some;
    reader.SetProperty(L"A", L"1");
    // The cast gives the null the same type as the literals; a bare nullptr would keep the list
    // from having one element type. A null name has to be answered like an unknown one.
    for (const wchar_t* name : {L"B", L"", static_cast<const wchar_t*>(nullptr)}) {
        KLBstrHolder missing = reader.GetProperty(name);
        ASSERT_NE(missing.text, nullptr);
        EXPECT_EQ(SysStringLen(missing.text), 0u);
        SysFreeString(missing.text);
    }
}

// Origin 1 adds the offset to the position, origin 2 takes its magnitude off the size, and other
// origins use the offset as it is. The result is held at 0 or above: 50 - 80 gives 0, not -30. The
// magnitude of INT64_MIN does not fit in 64 bits, so those rows catch a plain negation.
TEST(BaseReaderTest, ResolveSeekTarget) {
    const struct {
        int64_t size, position, offset;
        int origin;
        int64_t expected;
    } cases[] = {
        {1000, 50, -80, 1, 0},
        {1000, 50, 80, 1, 130},
        {1000, 0, -10, 2, 990},  // from the end the sign does not count
        {1000, 0, 10, 2, 990},
        {1000, 500, 2000, 2, 0},
        {1000, 7, -5, 0, 0},
        {1000, 7, 5, 0, 5},
        {1000, 7, 5, 9, 5},  // any other origin counts from the beginning
        // Extreme offsets saturate instead of wrapping round to a far target.
        {-1, 0, INT64_MIN, 2, 0},
        {INT64_MAX, 0, INT64_MIN, 2, 0},
        {INT64_MAX, 0, INT64_MIN + 1, 2, 0},
        {-5, 0, INT64_MAX, 2, 0},
        {1000, INT64_MAX, 10, 1, INT64_MAX},
        {1000, -5, INT64_MIN, 1, 0},
        {1000, 0, INT64_MIN, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " position " << c.position << " offset "
                                        << c.offset << " origin " << c.origin);
        StubReader r;
        // Only the rows with origin 2 depend on the size.
        r.size = c.size;
        EXPECT_EQ(r.ResolveSeekTarget(c.position, c.offset, c.origin), c.expected);
    }
}

TEST(BaseReaderTest, ListenerIsToldOnDestruction) {
    RecordingListener listener;
    auto* r = new StubReader;
    IKLReader* reader = r;
    reader->SetProperty(L"A", L"1");
    reader->SetListener(&listener);
    // Deletes through the interface pointer, which works because the destructor is virtual.
    delete reader;
    ASSERT_EQ(listener.destroyed.size(), 1u);
    EXPECT_EQ(listener.destroyed[0], reader);

    // Without a listener nothing is told; a replaced listener is not told either.
    RecordingListener first, second;
    auto* other = new StubReader;
    other->SetListener(&first);
    // A reader has room for one listener, and setting another takes its place.
    other->SetListener(&second);
    delete static_cast<IKLReader*>(other);
    EXPECT_TRUE(first.destroyed.empty());
    EXPECT_EQ(second.destroyed.size(), 1u);
}

// The listener is told while the reader is still whole: it may look at the
// reader's properties to tell which of its readers is going.
TEST(BaseReaderTest, ListenerIsToldBeforeThePropertiesGo) {
    struct PeekingListener : IKLReaderListener {
        std::wstring seen = L"<not told>";
        // The lookup uses a different case than the name was set with, and TakeText frees the
        // answer.
        void ReaderDestroyed(IKLReader* reader) override { seen = TakeText(reader->GetProperty(L"name")); }
    };
    for (bool wrapper : {false, true}) {
        SCOPED_TRACE(wrapper ? "wrapping reader" : "base reader");
        StubReader inner;
        PeekingListener listener;
        // The cast gives both branches of the conditional one type. The wrapper only borrows
        // inner, which outlives it in this loop.
        IKLReader* reader = wrapper ? static_cast<IKLReader*>(new CWrappingReader(&inner)) : new StubReader;
        // The wrapper passes properties on; put this one in its own map.
        if (wrapper)
            static_cast<VBaseReader*>(reader)->VBaseReader::SetProperty(L"NAME", L"first");
        else
            reader->SetProperty(L"NAME", L"first");
        reader->SetListener(&listener);
        // For the wrapper the notice has to come once its own part is destroyed. Before that,
        // GetProperty would go to inner, which has no such name, and the listener would see empty
        // text.
        delete reader;
        EXPECT_EQ(listener.seen, L"first");
    }
}

// ---------------------------------------------------------------------------
// CWrappingReader

TEST(WrappingReaderTest, ForwardsTheStreamOperationsUnchanged) {
    RecordingReader inner;
    CWrappingReader wrapper(&inner);
    IKLReader& w = wrapper;
    char buffer[16];
    const char* request = "request";
    using R = RecordingReader;

    // One row per forwarded call. Answers are turned into text so that int, bool and 64-bit
    // results fit one column: true is "1" and a call without a result gives an empty string. The
    // seek offset of -5000000000 needs more than 32 bits, so a narrowed argument would show.
    const struct {
        const char* name;
        std::string (*call)(IKLReader&, char*, const char*);  // the answer as text
        std::string expectedCall;
        std::string expectedAnswer;
    } cases[] = {
        {"GetState", [](IKLReader& r, char*, const char*) { return std::to_string(r.GetState()); }, "GetState()", "41"},
        {"OpenForWriting", [](IKLReader& r, char*, const char*) { return std::to_string(r.OpenForWriting()); },
         "OpenForWriting()", "1"},
        {"Open", [](IKLReader& r, char*, const char*) { return std::to_string(r.Open()); }, "Open()", "1"},
        {"Close", [](IKLReader& r, char*, const char*) { return r.Close(), std::string(); }, "Close()", ""},
        {"Read", [](IKLReader& r, char* b, const char*) { return std::to_string(r.Read(b, 7)); },
         R::Describe("Read", static_cast<const void*>(buffer), 7), "107"},
        {"Write", [](IKLReader& r, char* b, const char*) { return std::to_string(r.Write(b, 5)); },
         R::Describe("Write", static_cast<const void*>(buffer), 5), "205"},
        {"GetSize", [](IKLReader& r, char*, const char*) { return std::to_string(r.GetSize()); }, "GetSize()", "1000"},
        {"GetSizeOrZero", [](IKLReader& r, char*, const char*) { return std::to_string(r.GetSizeOrZero()); },
         "GetSizeOrZero()", "1001"},
        {"GetPosition", [](IKLReader& r, char*, const char*) { return std::to_string(r.GetPosition()); },
         "GetPosition()", "333"},
        {"Seek", [](IKLReader& r, char*, const char*) { return std::to_string(r.Seek(-INT64_C(5000000000), 2)); },
         R::Describe("Seek", -INT64_C(5000000000), 2), "444"},
        {"Reserved1", [](IKLReader& r, char*, const char*) { return r.Reserved1(), std::string(); }, "Reserved1()", ""},
        {"Reserved2", [](IKLReader& r, char*, const char*) { return std::to_string(r.Reserved2()); }, "Reserved2()", "1"},
        {"IsUnseekable", [](IKLReader& r, char*, const char*) { return std::to_string(r.IsUnseekable()); },
         "IsUnseekable()", "1"},
        {"IsRemoteStream", [](IKLReader& r, char*, const char*) { return std::to_string(r.IsRemoteStream()); },
         "IsRemoteStream()", "1"},
        {"GetSecondFlag", [](IKLReader& r, char*, const char*) { return std::to_string(r.GetSecondFlag()); },
         "GetSecondFlag()", "1"},
        {"Reserved3", [](IKLReader& r, char*, const char*) { return r.Reserved3(), std::string(); }, "Reserved3()", ""},
        {"SetTimeout", [](IKLReader& r, char*, const char*) { return r.SetTimeout(1234), std::string(); },
         R::Describe("SetTimeout", 1234), ""},
        {"SetRequestData",
         [](IKLReader& r, char*, const char* q) { return r.SetRequestData(q, 7), std::string(); },
         R::Describe("SetRequestData", static_cast<const void*>(request), 7), ""},
        {"SetProperties", [](IKLReader& r, char*, const char*) { return r.SetProperties(L"A|1"), std::string(); },
         R::Describe("SetProperties", L"A|1"), ""},
        {"SetProperty", [](IKLReader& r, char*, const char*) { return r.SetProperty(L"READ_ONLY", L"1"), std::string(); },
         R::Describe("SetProperty", L"READ_ONLY", L"1"), ""},
        {"Abort", [](IKLReader& r, char*, const char*) { return std::to_string(r.Abort()); }, "Abort()", "1"},
        {"Reserved7", [](IKLReader& r, char*, const char*) { return std::to_string(r.Reserved7()); }, "Reserved7()", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row with an empty log, so the comparison below also fails on a second or an
        // extra call.
        inner.calls.clear();
        EXPECT_EQ(c.call(w, buffer, request), c.expectedAnswer);
        EXPECT_EQ(inner.calls, std::vector<std::string>{c.expectedCall});
    }

    // The BSTR holders come back as the wrapped reader made them.
    inner.calls.clear();
    // Compares the pointers and does not use TakeText, because inner owns both strings and frees
    // them itself.
    EXPECT_EQ(w.GetResponseValue(L"Location").text, inner.responseValue);
    EXPECT_EQ(w.GetProperty(L"READ_ONLY").text, inner.propertyValue);
    EXPECT_EQ(inner.calls, (std::vector<std::string>{R::Describe("GetResponseValue", L"Location"),
                                                      R::Describe("GetProperty", L"READ_ONLY")}));
}

TEST(WrappingReaderTest, KeepsItsOwnAnswers) {
    RecordingReader inner;
    CWrappingReader wrapper(&inner);
    IKLReader& w = wrapper;
    RecordingListener listener;

    w.SetFirstFlag(true);
    w.SetListener(&listener);
    EXPECT_EQ(w.Reserved4(), 0);
    EXPECT_FALSE(w.Reserved5());
    EXPECT_FALSE(w.Reserved6());
    EXPECT_EQ(w.Reserved8(), -1.0);
    EXPECT_EQ(w.Reserved9(), 0);
    // Has to come before the seek arithmetic, which does ask the wrapped reader for its size.
    EXPECT_TRUE(inner.calls.empty()) << "none of these reach the wrapped reader";

    // The base's arithmetic over the wrapped reader's size.
    EXPECT_EQ(wrapper.ResolveSeekTarget(0, -10, 2), 990);
    EXPECT_EQ(wrapper.ResolveSeekTarget(0, 10, 2), 990);
    // One size request for each of the two targets, so the wrapper does not keep an old size.
    EXPECT_EQ(inner.calls, (std::vector<std::string>{"GetSize()", "GetSize()"}));
}

TEST(WrappingReaderTest, DeletingTheWrapperLeavesTheWrappedReaderOpen) {
    TempFile file(1000);
    FakeHost host;
    // The reader is owned by this test: the wrapper borrows it and it is deleted at the end.
    IKLReader* inner = host.OpenReader(file.path.c_str(), false, -1);
    ASSERT_NE(inner, nullptr);
    ASSERT_TRUE(inner->Open());
    RecordingListener onInner, onWrapper;
    inner->SetListener(&onInner);

    IKLReader* wrapper = new CWrappingReader(inner);
    wrapper->SetListener(&onWrapper);
    uint8_t bytes[4];
    ASSERT_EQ(wrapper->Read(bytes, 4), 4);
    // Leaves the shared position at 1000 - 10 = 990, the place where the inner reader must carry
    // on after the wrapper is gone.
    ASSERT_EQ(wrapper->Seek(-10, 2), 0);
    EXPECT_EQ(wrapper->GetPosition(), 990);
    delete wrapper;

    EXPECT_EQ(onWrapper.destroyed, std::vector<IKLReader*>{wrapper});
    EXPECT_TRUE(onInner.destroyed.empty());
    // Still open where the wrapper left it.
    ASSERT_EQ(inner->Read(bytes, 4), 4);
    EXPECT_EQ(bytes[0], 990 % 251);
    // 990 plus the four bytes just read.
    EXPECT_EQ(inner->GetPosition(), 994);

    // Also closes the file, which lets TempFile delete it at the end of the test.
    delete inner;
    EXPECT_EQ(onInner.destroyed, std::vector<IKLReader*>{inner});
}

// A host's reader seen through the wrapper: what a caller checks before
// reading, seeking and saving comes from the reader behind it, and properties
// land in that reader's own map.
TEST(WrappingReaderTest, HostReadersThroughTheWrapper) {
    TempFile file(300);
    // The options say how the fake reader behaves, and the three flags say what the wrapper must
    // report for it.
    const struct {
        const char* name;
        FileReaderOptions options;
        bool opens, remote, unseekable;
    } cases[] = {
        {"plain file", {}, true, false, false},
        {"fails to open", {true, false, false}, false, false, false},
        {"remote stream", {false, true, false}, true, true, false},
        {"unseekable", {false, false, true}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.options = c.options;
        IKLReader* inner = host.OpenReader(file.path.c_str(), true, 12);
        ASSERT_NE(inner, nullptr);

        CWrappingReader wrapper(inner);
        IKLReader& w = wrapper;
        // Set before Open, since properties belong to the reader and not to the open file.
        w.SetProperty(L"READ_ONLY", L"1");
        EXPECT_EQ(TakeText(inner->GetProperty(L"read_only")), L"1") << "set on the wrapped reader";
        EXPECT_EQ(w.Open(), c.opens);
        EXPECT_EQ(w.IsRemoteStream(), c.remote);
        EXPECT_EQ(w.IsUnseekable(), c.unseekable);
        EXPECT_EQ(w.GetSize(), c.opens ? 300 : -1);
        EXPECT_EQ(w.GetSizeOrZero(), c.opens ? 300 : 0);
        // Needs both an open file and a seekable one. A refused seek leaves the position at 0,
        // which the read below makes visible.
        EXPECT_EQ(w.Seek(100, 0), c.opens && !c.unseekable ? 0 : -1);
        uint8_t b = 0;
        EXPECT_EQ(w.Read(&b, 1), c.opens ? 1 : -1);
        if (c.opens) {
            // Position 100 holds the byte 100; without the seek the first byte, 0, is read.
            EXPECT_EQ(b, c.unseekable ? 0 : 100);
        }
        w.Close();
        EXPECT_EQ(inner->Read(&b, 1), -1) << "Close reaches the wrapped reader";
        // The wrapper never owned this reader. Nothing may be called through w from here on.
        delete inner;
    }
}

}  // namespace
