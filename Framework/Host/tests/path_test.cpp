/*
 * Checks KLFileName and the free path functions: taking a path apart, turning file URLs and the
 * install-drive placeholder into Windows paths, numbering names, and asking the disk or a reader
 * about existence and size. The tests are mostly tables whose rows hold an input and the expected
 * results, with a loop that names the input when a row fails. What the path code takes from
 * elsewhere comes from doubles with global state: the installation folder, the reader factory and
 * the tools pointer. A test that sets one of these has it reset afterwards, since later tests run
 * in the same process. Tests that need real files share a fixture with a folder of its own.
 */
#include "KLPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "KLFileSystem.h"
#include "KLToolsPointer.h"
#include "path_doubles.h"
#include "tools_doubles.h"

// The file-system services ask for it when making temporary names; nothing
// here does.
KLString& KLGetTempFolder(KLString& out) {
    // Emptied, so that a caller never goes on with text that was in its string before the call.
    out.Empty();
    return out;
}

namespace {

// n must not be negative: the cast would turn it into a huge length, and the string constructor
// would throw.
std::wstring Repeat(wchar_t c, int n) { return std::wstring(static_cast<size_t>(n), c); }

// Sets the installation folder for one scope. The destructor clears the folder instead of
// restoring the earlier value, so two of these must not be nested. The text must not be null,
// because it is assigned to a std::wstring.
struct InstallFolder {
    explicit InstallFolder(const wchar_t* folder) { PathDoubles::installFolder = folder; }
    ~InstallFolder() { PathDoubles::installFolder.clear(); }
};

// ---------------------------------------------------------------------------
// Split

constexpr const wchar_t* kUntouched = L"<as passed>";

// What Split must leave in each part. kUntouched means that Split does not write the part, while
// an empty text means that it writes an empty one. "C:\x\noext" leaves the extension untouched,
// but "C:\x\a." sets it to "", so the two can be told apart.
struct SplitCase {
    const wchar_t* path;
    const wchar_t* root;
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* extension;
};

// Asks for all four parts in one call. The strings start out with the marker text, so a part that
// Split skips still shows it and a part that Split empties does not. The checks do not stop at the
// first mismatch, so a bad row reports each wrong part together with its path.
void ExpectSplit(const KLFileName& file, const SplitCase& c) {
    KLString root(kUntouched), folder(kUntouched), name(kUntouched), extension(kUntouched);
    file.Split(&root, &folder, &name, &extension);
    EXPECT_STREQ(root, c.root) << c.path;
    EXPECT_STREQ(folder, c.folder) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(extension, c.extension) << c.path;
}

// Local rules: the drive letter becomes upper case and the extension lower case, while folder and
// name keep their case, so "c:\Music\Song.MP3" gives "C:", "\Music\", "Song" and "mp3". The root
// is written in each row, empty if there is none. A bare root such as "C:" still gets the folder
// "\", but a name alone leaves the folder untouched.
TEST(PathSplit, LocalNetworkAndDevicePaths) {
    const wchar_t* U = kUntouched;
    const SplitCase cases[] = {
        {L"c:\\Music\\Song.MP3", L"C:", L"\\Music\\", L"Song", L"mp3"},
        {L"C:\\a.mp3", L"C:", L"\\", L"a", L"mp3"},
        {L"C:\\", L"C:", L"\\", U, U},
        {L"C:", L"C:", L"\\", U, U},
        {L"C:/Music/sub\\a.flac", L"C:", L"/Music/sub\\", L"a", L"flac"},  // both separators count
        {L"\\\\server\\share\\a.flac", L"\\\\server", L"\\share\\", L"a", L"flac"},
        {L"\\\\server", L"\\\\server", L"\\", U, U},
        {L"\\\\server\\", L"\\\\server", L"\\", U, U},
        {L"\\\\server.example\\x", L"\\\\server.example", L"\\", L"x", U},
        {L"\\\\server.x", L"\\\\server.x", L"\\", U, U},  // a dot in the server name is no extension
        {L"/dev/sr0/track01.cda", L"/dev/sr0", L"/", L"track01", L"cda"},
        {L"/DEV/sr0/a/b.cda", L"/DEV/sr0", L"/a/", L"b", L"cda"},
        {L"/dev/sr0", L"/dev/sr0", L"\\", U, U},
        {L"/devices/a.mp3", L"", L"/devices/", L"a", L"mp3"},  // only "/dev" itself is a device root
        {L"C:\\x\\.hidden", L"C:", L"\\x\\", L".hidden", U},
        {L"C:\\x\\archive.tar.gz", L"C:", L"\\x\\", L"archive.tar", L"gz"},
        {L"C:\\x\\a.ABCDEFGH", L"C:", L"\\x\\", L"a", L"abcdefgh"},  // any length for local paths
        {L"C:\\x\\noext", L"C:", L"\\x\\", L"noext", U},
        {L"C:\\x.d\\noext", L"C:", L"\\x.d\\", L"noext", U},  // a dot in a folder is no extension
        {L"C:\\x\\a.", L"C:", L"\\x\\", L"a", L""},
        {L"C:\\x\\", L"C:", L"\\x\\", U, U},
        {L"relative\\dir\\a.mp3", L"", L"relative\\dir\\", L"a", L"mp3"},
        {L"\\rooted\\a.mp3", L"", L"\\rooted\\", L"a", L"mp3"},
        {L"a.mp3", L"", U, L"a", L"mp3"},
        {L"song", L"", U, L"song", U},
        {L"", L"", U, U, U},
        // Drive-relative: the name stays a name, and the empty folder keeps the
        // path drive-relative when the parts are joined again.
        {L"C:song.mp3", L"C:", L"", L"song", L"mp3"},
        {L"c:dir\\song.mp3", L"C:", L"dir\\", L"song", L"mp3"},
    };
    for (const SplitCase& c : cases) ExpectSplit(KLFileName(c.path), c);
}

TEST(PathSplit, TraversalAndDeviceNamesAreTakenLiterally) {
    // Splitting is text work: ".." and device names are not resolved, and a
    // mix of separators does not hide a segment.
    const wchar_t* U = kUntouched;
    // The last dot starts the extension, except where the whole name is "..": "C:\Music\.." keeps
    // ".." as its name and has no extension, while "C:\Music\..." splits into the name ".." and an
    // empty extension.
    const SplitCase cases[] = {
        {L"C:\\Music\\..\\Windows\\a.dll", L"C:", L"\\Music\\..\\Windows\\", L"a", L"dll"},
        {L"C:\\Music\\..", L"C:", L"\\Music\\", L"..", U},
        {L"C:\\Music\\...", L"C:", L"\\Music\\", L"..", L""},
        {L"..\\..\\x.mp3", L"", L"..\\..\\", L"x", L"mp3"},
        {L"../..\\x.mp3", L"", L"../..\\", L"x", L"mp3"},
        {L"C:\\a/..\\b/../c.mp3", L"C:", L"\\a/..\\b/../", L"c", L"mp3"},
        {L"\\\\.\\PhysicalDrive0", L"\\\\.", L"\\", L"PhysicalDrive0", U},
        {L"\\\\?\\C:\\a.mp3", L"\\\\?", L"\\C:\\", L"a", L"mp3"},
        {L"C:\\Music\\CON", L"C:", L"\\Music\\", L"CON", U},
        {L"NUL.mp3", L"", U, L"NUL", L"mp3"},
        // A server name ends only at a backslash: with forward slashes it
        // swallows the rest, and nothing of it is reported twice.
        {L"//server/share/a.flac", L"//server/share/a.flac", L"\\", U, U},
    };
    for (const SplitCase& c : cases) ExpectSplit(KLFileName(c.path), c);
}

// URL rules differ from local ones. The scheme is the root and the host belongs to the folder.
// Name and extension are written even when empty, so no row expects the marker. An extension keeps
// its case and counts only with three or four characters here: "a.flac" splits, while "a.mp" and
// "a.flac2" stay whole names.
TEST(PathSplit, UrlsKeepCaseAndShortExtensionsOnly) {
    const SplitCase cases[] = {
        {L"http://host/dir/file.mp3?x=1", L"http://", L"host/dir/", L"file", L"mp3"},
        {L"http://host/dir/file.MP3?x=a/b.c", L"http://", L"host/dir/", L"file", L"MP3"},
        // The name ends at the first '?' or '#': what follows may hold a URL.
        {L"http://h/a.mp3?u=http://x/b?c", L"http://", L"h/", L"a", L"mp3"},
        {L"http://h/a.mp3?u=x/b.flac", L"http://", L"h/", L"a", L"mp3"},
        {L"http://h/d/a.ogg#t=http://x/b.flac", L"http://", L"h/d/", L"a", L"ogg"},
        {L"http://h/d/?list=a/b.mp3", L"http://", L"h/d/", L"", L""},
        {L"http://host/a.flac2", L"http://", L"host/", L"a.flac2", L""},
        {L"http://host/a.flac", L"http://", L"host/", L"a", L"flac"},
        {L"http://host/a.mp", L"http://", L"host/", L"a.mp", L""},
        {L"http://host", L"http://", L"host", L"", L""},
        {L"http://host/", L"http://", L"host/", L"", L""},
        {L"ftp://host\\dir\\x.ogg", L"ftp://", L"host\\dir\\", L"x", L"ogg"},
        // A file URL is converted first and then read by the URL rules.
        {L"file:///C:/My%20Music/a.OGG", L"", L"C:\\My Music\\", L"a", L"OGG"},
        {L"file://localhost/C:/x/b.Flac", L"", L"C:\\x\\", L"b", L"Flac"},
        {L"file:///C:/a", L"", L"C:\\", L"a", L""},
        {L"file:///C:/x/%231.mp3", L"", L"C:\\x\\", L"#1", L"mp3"},  // a decoded '#' is part of the name
    };
    for (const SplitCase& c : cases) ExpectSplit(KLFileName(c.path), c);
}

// A caller may pass null for each part it does not want, and the remaining part must come out the
// same as in a full split.
TEST(PathSplit, SkipsNullPartsAndHonoursTheCaseFlag) {
    const KLFileName file(L"D:\\Tunes\\Track.FLAC");
    KLString name, extension;
    file.Split(nullptr, nullptr, &name, nullptr);
    EXPECT_STREQ(name, L"Track");
    file.Split(nullptr, nullptr, nullptr, &extension);
    EXPECT_STREQ(extension, L"flac");

    KLFileName keepCase(L"D:\\Tunes\\Track.FLAC");
    // With no flags set the extension keeps the case of the path. GetFileType follows the same
    // flag, so both must answer "FLAC" where the default gives "flac".
    keepCase.flags = 0;
    keepCase.Split(nullptr, nullptr, nullptr, &extension);
    EXPECT_STREQ(extension, L"FLAC");
    EXPECT_STREQ(keepCase.GetFileType(), L"FLAC");
}

// GetFolder returns the root and folder joined, unlike the folder part of Split, and the accessors
// give "" where Split would leave a part untouched. The free functions get the same text and must
// agree with the accessors. In the XMLFN row the path comes from the Filename item.
TEST(PathSplit, RootFolderAndNameAccessors) {
    struct Case {
        const wchar_t* path;
        const wchar_t* root;
        const wchar_t* folder;  // root and folder joined
        const wchar_t* name;
    };
    const Case cases[] = {
        {L"c:\\Music\\Song.MP3", L"C:", L"C:\\Music\\", L"Song"},
        {L"\\\\server\\share\\a.flac", L"\\\\server", L"\\\\server\\share\\", L"a"},
        {L"\\\\server", L"\\\\server", L"\\\\server\\", L""},
        {L"http://host/dir/file.mp3", L"http://", L"http://host/dir/", L"file"},
        {L"a.mp3", L"", L"", L"a"},
        {L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">E:\\x\\y.mp3</Item><Item Name=\"A\">1</Item></XMLFN>",
         L"E:", L"E:\\x\\", L"y"},
    };
    for (const Case& c : cases) {
        const KLFileName file(c.path);
        EXPECT_STREQ(file.GetRoot(), c.root) << c.path;
        EXPECT_STREQ(file.GetFolder(), c.folder) << c.path;
        EXPECT_STREQ(file.GetName(), c.name) << c.path;
        KLString root, folder;
        KLGetPathRoot(root, c.path);
        KLGetPathFolder(folder, c.path);
        EXPECT_STREQ(root, c.root) << c.path;
        EXPECT_STREQ(folder, c.folder) << c.path;
    }
    // The output starts as "x", so the check shows that a null path empties it and does not just
    // leave it alone.
    KLString out(L"x");
    KLGetPathRoot(out, nullptr);
    EXPECT_STREQ(out, L"");
}

// The FileType property wins over the extension and is returned as written, "CUE" and not "cue".
// An empty property counts as none, so the lower-cased extension is used again. With neither
// property nor extension the type is empty.
TEST(PathFileType, PropertyBeforeExtension) {
    KLFileName file(L"C:\\a\\b.MP3");
    EXPECT_STREQ(file.GetFileType(), L"mp3");
    file.properties.SetString(L"filetype", KLString(L"CUE"), false);  // names ignore case
    EXPECT_STREQ(file.GetFileType(), L"CUE");
    file.properties.SetString(L"FileType", KLString(L""), false);
    EXPECT_STREQ(file.GetFileType(), L"mp3");
    EXPECT_STREQ(KLFileName(L"C:\\a\\noext").GetFileType(), L"");
}

// ---------------------------------------------------------------------------
// File URLs and the installation drive

TEST(PathFileUrl, StripKeepsTheLeadingSlash) {
    // KLStripFileUrl edits the text in place and returns whether it removed the scheme; when it
    // returns false the text must be unchanged. The scheme needs both slashes and must stand at
    // the start, so "file:/C:/a.mp3" is left alone. The localhost name goes only as a whole host,
    // which keeps "localhostx/a".
    struct Case {
        const wchar_t* text;
        bool isFileUrl;
        const wchar_t* after;
    };
    const Case cases[] = {
        {L"file:///C:/a.mp3", true, L"/C:/a.mp3"},
        {L"FILE://LocalHost/C:/a.mp3", true, L"/C:/a.mp3"},
        {L"file://localhost", true, L"localhost"},  // the host name needs its slash
        {L"file://localhostx/a", true, L"localhostx/a"},
        {L"file://server/share/a.mp3", true, L"server/share/a.mp3"},
        {L"file:/C:/a.mp3", false, L"file:/C:/a.mp3"},
        {L"http://host/a.mp3", false, L"http://host/a.mp3"},
        {L"C:\\file://x", false, L"C:\\file://x"},
        {L"", false, L""},
    };
    for (const Case& c : cases) {
        KLString text(c.text);
        EXPECT_EQ(KLStripFileUrl(text), c.isFileUrl) << c.text;
        EXPECT_STREQ(text, c.after) << c.text;
    }
}

// Unlike KLStripFileUrl, this goes all the way to a Windows path: scheme and localhost removed,
// escapes decoded, slashes turned into backslashes. Text that is not a file URL must pass through
// unchanged, including its slashes and "%20", because there a percent sign may be part of a real
// name.
TEST(PathFileUrl, BecomesALocalPath) {
    struct Case {
        const wchar_t* text;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"file:///C:/My%20Music/a.mp3", L"C:\\My Music\\a.mp3"},
        {L"file://localhost/C:/a%20b.mp3", L"C:\\a b.mp3"},
        {L"file:////C:/x", L"C:\\x"},
        {L"file:///C:/caf%C3%A9.mp3", L"C:\\caf\x00E9.mp3"},  // escapes read as UTF-8
        // Decoded escapes are ordinary characters: no segment is resolved.
        {L"file:///C:/a/%2E%2E/b.mp3", L"C:\\a\\..\\b.mp3"},
        // A host other than localhost is a server, as in Windows' own conversion.
        {L"file://server/share/a.mp3", L"\\\\server\\share\\a.mp3"},
        {L"file://nas/My%20Music/a.mp3", L"\\\\nas\\My Music\\a.mp3"},
        {L"file://C:/a.mp3", L"C:\\a.mp3"},  // a drive in the host's place stays a drive
        // An empty host and more slashes: the UNC forms of other programs.
        {L"file:////server/share/a.mp3", L"\\\\server\\share\\a.mp3"},
        {L"file://///server/share/a.mp3", L"\\\\server\\share\\a.mp3"},
        {L"http://host/a%20b.mp3", L"http://host/a%20b.mp3"},
        {L"C:/a%20b.mp3", L"C:/a%20b.mp3"},
    };
    for (const Case& c : cases) {
        KLString text(c.text);
        KLFileUrlToPath(text);
        EXPECT_STREQ(text, c.path) << c.text;
    }
}

// The replacement is the root of the installation folder, not the folder itself:
// "\\nas\apps\Player\" gives "\\nas", so "(Install Drive):\Music\a.mp3" becomes
// "\\nas\Music\a.mp3". The placeholder includes its colon and must start the text. Once it does,
// later occurrences are replaced too. On false the text is unchanged.
TEST(PathInstallDrive, ReplacedByTheInstallationRoot) {
    struct Case {
        const wchar_t* installFolder;
        const wchar_t* text;
        bool resolved;
        const wchar_t* after;
    };
    const Case cases[] = {
        {L"D:\\Programs\\Player\\", L"(Install Drive):\\Music\\a.mp3", true, L"D:\\Music\\a.mp3"},
        {L"d:\\Programs\\Player\\", L"(install drive):\\a.mp3", true, L"D:\\a.mp3"},
        {L"\\\\nas\\apps\\Player\\", L"(Install Drive):\\Music\\a.mp3", true, L"\\\\nas\\Music\\a.mp3"},
        // Case is ignored for every occurrence, also without the tools library.
        {L"D:\\P\\", L"(Install Drive):\\a.m3u;(INSTALL DRIVE):\\b.mp3", true, L"D:\\a.m3u;D:\\b.mp3"},
        {L"D:\\P\\", L"C:\\(Install Drive):\\a.mp3", false, L"C:\\(Install Drive):\\a.mp3"},
        {L"D:\\P\\", L"(Install Drive)\\a.mp3", false, L"(Install Drive)\\a.mp3"},
        // Without a known installation folder there is no root: the path stays
        // as written and fails to open, rather than naming the current drive.
        {L"", L"(Install Drive):\\a.mp3", false, L"(Install Drive):\\a.mp3"},
        {L"Programs\\Player\\", L"(Install Drive):\\a.mp3", false, L"(Install Drive):\\a.mp3"},
        // A folder that names the placeholder itself gives no root, and no loop.
        {L"(Install Drive):\\P\\", L"(Install Drive):\\a.mp3", false, L"(Install Drive):\\a.mp3"},
    };
    for (const Case& c : cases) {
        // Created inside the loop, so each row sees only its own installation folder, which is
        // cleared before the next row.
        InstallFolder folder(c.installFolder);
        KLString text(c.text);
        EXPECT_EQ(KLResolveInstallDrive(text), c.resolved) << c.text;
        EXPECT_STREQ(text, c.after) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Windows paths

TEST(PathWindowsPath, Conversions) {
    // Stays set for the whole test, because several rows begin with the placeholder and expect
    // "D:".
    InstallFolder folder(L"D:\\Programs\\Player\\");
    // Holds std::wstring and not pointers, because many rows are built from temporary strings that
    // would be gone before the loop reads them.
    struct Case {
        std::wstring path;
        std::wstring expected;
    };
    // Both texts are 300 characters long: 3 for "C:\" plus 297, and 9 for "\\server\" plus 291.
    // For the network path the expected result drops the two leading backslashes, since "\\?\UNC\"
    // is followed directly by the server name.
    const std::wstring local300 = L"C:\\" + Repeat(L'a', 297);
    const std::wstring unc300 = L"\\\\server\\" + Repeat(L'b', 291);
    // The two sides of the limit: 3 + 256 = 259 characters stay as they are, and 3 + 257 = 260 get
    // the prefix. With its terminating null a path of 259 characters just fills MAX_PATH.
    const std::wstring local259 = L"C:\\" + Repeat(L'c', 256);
    const std::wstring local260 = L"C:\\" + Repeat(L'd', 257);
    // These two already carry the prefix and must come back unchanged, not prefixed a second time.
    const std::wstring prefixed = L"\\\\?\\C:\\" + Repeat(L'e', 300);
    const std::wstring prefixedUnc = L"\\\\?\\UNC\\server\\" + Repeat(L'f', 300);
    const Case cases[] = {
        {L"C:/Music/sub\\a.mp3", L"C:\\Music\\sub\\a.mp3"},
        {L"http://host/a/b.mp3", L"http://host/a/b.mp3"},
        {L"file://localhost/C:/a%20b.mp3", L"C:\\a b.mp3"},
        {L"file:///C:/x/y.mp3", L"C:\\x\\y.mp3"},
        {L"(Install Drive):\\Music\\a.mp3", L"D:\\Music\\a.mp3"},
        {L"(Install Drive):/Music/a.mp3", L"D:\\Music\\a.mp3"},
        {L"C:\\Music\\..\\x.mp3", L"C:\\Music\\..\\x.mp3"},  // not normalised here
        {L"", L""},
        {local300, L"\\\\?\\" + local300},
        {unc300, L"\\\\?\\UNC\\" + unc300.substr(2)},
        {L"//server/" + Repeat(L'g', 291), L"\\\\?\\UNC\\server\\" + Repeat(L'g', 291)},
        {local259, local259},
        {local260, L"\\\\?\\" + local260},
        {prefixed, prefixed},
        {prefixedUnc, prefixedUnc},
        {L"(Install Drive):\\" + Repeat(L'h', 270), L"\\\\?\\D:\\" + Repeat(L'h', 270)},
        {L"file://server/share/a.mp3", L"\\\\server\\share\\a.mp3"},
        // Behind the prefix Windows resolves no "..": the path is made full first.
        {L"C:\\x\\..\\" + Repeat(L'i', 300), L"\\\\?\\C:\\" + Repeat(L'i', 300)},
        {L"C:/x/./y/../" + Repeat(L'j', 300), L"\\\\?\\C:\\x\\" + Repeat(L'j', 300)},
        {L"\\\\server\\share\\x\\..\\" + Repeat(L'k', 280), L"\\\\?\\UNC\\server\\share\\" + Repeat(L'k', 280)},
        {L"C:\\" + Repeat(L'l', 280) + L"\\" + Repeat(L'm', 5000), L"\\\\?\\C:\\" + Repeat(L'l', 280) + L"\\" + Repeat(L'm', 5000)},
    };
    for (const Case& c : cases) {
        const KLFileName file(c.path.c_str());
        EXPECT_EQ(std::wstring(file.GetWindowsPath().GetText()), c.expected) << c.path.substr(0, 40);
    }
    // The length is judged after the conversion: a long file URL that becomes
    // a short path gets no prefix.
    std::wstring escaped = L"file:///C:/";
    // The URL grows to 11 + 100 * 3 = 311 characters, but each "%41" decodes to one "A", so the
    // path has only 3 + 100 = 103 and stays below the limit.
    for (int i = 0; i < 100; ++i) escaped += L"%41";
    const KLFileName decoded(escaped.c_str());
    EXPECT_EQ(std::wstring(decoded.GetWindowsPath().GetText()), L"C:\\" + Repeat(L'A', 100));

    // A long relative path is made full against the current folder.
    wchar_t current[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
    std::wstring base = current;
    // The current folder ends in a backslash only when it is the root of a drive, so one is added
    // otherwise. The expected text below is for a current folder on a drive, which takes the plain
    // "\\?\" prefix.
    if (base.back() != L'\\') base += L'\\';
    const std::wstring relative = L"rel\\" + Repeat(L'r', 300);
    EXPECT_EQ(std::wstring(KLFileName(relative.c_str()).GetWindowsPath().GetText()), L"\\\\?\\" + base + relative);
}

// An unresolved placeholder does not stop the other conversions: in the second path the slashes
// still become backslashes while "(Install Drive):" stays.
TEST(PathWindowsPath, InstallDriveWithoutInstallationStaysUnresolved) {
    InstallFolder none(L"");
    EXPECT_STREQ(KLFileName(L"(Install Drive):\\a.mp3").GetWindowsPath(), L"(Install Drive):\\a.mp3");
    EXPECT_STREQ(KLFileName(L"(Install Drive):/Music/a.mp3").GetWindowsPath(), L"(Install Drive):\\Music\\a.mp3");
}

// The Filename item is decoded as XML first, so "&amp;" becomes "&", and then converted like a
// plain path. The FileType item does not change the result.
TEST(PathWindowsPath, XmlFileNameGivesItsPath) {
    const KLFileName file(
        L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:/a &amp; b/c.mp3</Item><Item Name=\"FileType\">MP3</Item></XMLFN>");
    EXPECT_STREQ(file.GetWindowsPath(), L"C:\\a & b\\c.mp3");
}

// ---------------------------------------------------------------------------
// Numbered paths

TEST(PathNumbered, RaisesTheCounter) {
    // A number in brackets at the end of the name goes up by one and may gain a digit, as from 9
    // to 10; a name without one gets " (1)". The path is put together again from its parts, so
    // "Song.MP3" comes back with "mp3", the ";3" after "a.cue" is dropped, and "C:song.mp3" stays
    // drive-relative.
    struct Case {
        const wchar_t* path;
        const wchar_t* next;
    };
    const Case cases[] = {
        {L"C:\\A\\Song (3).mp3", L"C:\\A\\Song (4).mp3"},
        {L"C:\\A\\Song.MP3", L"C:\\A\\Song (1).mp3"},
        {L"C:\\A\\Song (9)", L"C:\\A\\Song (10)"},
        {L"\\\\server\\share\\x.opus", L"\\\\server\\share\\x (1).opus"},
        {L"song.mp3", L"song (1).mp3"},
        {L"C:song.mp3", L"C:song (1).mp3"},
        {L"C:\\A\\a.cue;3", L"C:\\A\\a (1).cue"},
        {L"http://host/dir/a.mp3", L"http://host/dir/a (1).mp3"},
    };
    for (const Case& c : cases) {
        KLString path(c.path);
        KLNextNumberedPath(path);
        EXPECT_STREQ(path, c.next) << c.path;
    }
    // The name "list" has no extension of its own, so the new path takes "m3u" from the FileType
    // item. The result is a plain path, no longer XML.
    KLString typed(L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\A\\list</Item>"
                   L"<Item Name=\"FileType\">m3u</Item></XMLFN>");
    KLNextNumberedPath(typed);
    EXPECT_STREQ(typed, L"C:\\A\\list (1).m3u");
}

// ---------------------------------------------------------------------------
// The disk: a folder of the test's own

class PathOnDisk : public ::testing::Test {
protected:
    // The process id keeps test programs that run at the same time apart. An existing folder is
    // accepted, because an earlier run may have left one behind under the same id. The folder ends
    // in a backslash, so tests append names directly. Without a tools pointer the disk answers,
    // until a test sets one.
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        folder = std::wstring(temp) + L"kl-path-test-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        KLSetToolsPointer(nullptr);
    }
    // Runs after the locals of the test body are gone, so a tools pointer set there already points
    // at a dead object and is cleared first. RemoveDirectoryW removes only empty folders, hence
    // the order: files, then "sub", then the folder. Where a test made no "sub", that call simply
    // fails.
    void TearDown() override {
        KLSetToolsPointer(nullptr);
        for (const std::wstring& f : files) DeleteFileW(f.c_str());
        RemoveDirectoryW((folder + L"sub").c_str());
        RemoveDirectoryW(folder.c_str());
    }
    // Creates or overwrites a file of the given length and notes its path for TearDown to delete.
    // The handle allows no sharing, so it must be closed before the test opens the file. With zero
    // bytes nothing is written and the file stays empty.
    std::wstring MakeFile(const wchar_t* name, size_t bytes) {
        const std::wstring path = folder + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a method that returns a string.
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        const std::string content(bytes, 'x');
        DWORD written = 0;
        if (bytes) WriteFile(h, content.data(), static_cast<DWORD>(bytes), &written, nullptr);
        CloseHandle(h);
        files.push_back(path);
        return path;
    }
    std::wstring folder;
    std::vector<std::wstring> files;
};

// Answers FileExists with a fixed value and keeps the path it was asked about. The other two
// questions are answered with true, so code that asked one of them instead would be noticed when
// answer is false.
struct FixedHelper : IKLFileSystemHelper {
    bool answer = false;
    std::wstring asked;
    bool IsPathUsable(const wchar_t*, int) override { return true; }
    bool PathExists(const wchar_t*, int) override { return true; }
    bool FileExists(const wchar_t* path, int) override {
        asked = path;
        return answer;
    }
};

TEST_F(PathOnDisk, ExistsMeansAPlainFile) {
    const std::wstring file = MakeFile(L"song.mp3", 3);
    CreateDirectoryW((folder + L"sub").c_str(), nullptr);
    std::wstring forward = file;
    for (wchar_t& c : forward)
        if (c == L'\\') c = L'/';
    struct Case {
        std::wstring path;
        bool exists;
    };
    const Case cases[] = {
        {file, true},
        {forward, true},
        {L"file:///" + forward, true},
        {file + L";3", true},  // the data after the extension is not part of the file's name
        {folder + L"sub", false},
        {folder + L"sub\\", false},
        {folder + L"missing.mp3", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        const KLFileName name(c.path.c_str());
        EXPECT_EQ(name.Exists(false), c.exists) << c.path;
        EXPECT_EQ(name.Exists(true), c.exists) << c.path;  // no tools library: the disk decides
    }
}

TEST_F(PathOnDisk, ExistsAsksTheLoadedHelperOnlyWhenAllowed) {
    const std::wstring file = MakeFile(L"real.mp3", 1);
    FakeTools tools;
    FixedHelper helper;
    tools.fileSystemHelper = &helper;
    KLSetToolsPointer(&tools);

    // The file is on the disk but the helper denies it, so a false result can only come from the
    // helper. Exists(false) then finds the same file, which shows that it does not ask the helper.
    helper.answer = false;
    EXPECT_FALSE(KLFileName(file.c_str()).Exists(true));  // the helper's word, even for a real file
    EXPECT_EQ(helper.asked, file);
    EXPECT_EQ(tools.requests["filesystem"], "1");
    EXPECT_TRUE(KLFileName(file.c_str()).Exists(false));

    // The reverse case: the helper claims a file that is not there. The recorded path is cleared
    // first, so that the one from the earlier call cannot satisfy the check. An empty path must be
    // refused even though the helper would say yes.
    helper.answer = true;
    helper.asked.clear();
    EXPECT_TRUE(KLFileName(L"C:/nowhere/x.mp3").Exists(true));
    EXPECT_EQ(helper.asked, L"C:\\nowhere\\x.mp3");  // handed the Windows form
    EXPECT_FALSE(KLFileName(L"").Exists(true));

    tools.fileSystemHelper = nullptr;  // a library without the helper: the disk decides
    EXPECT_TRUE(KLFileName(file.c_str()).Exists(true));
    EXPECT_FALSE(KLFileName(L"C:/nowhere/x.mp3").Exists(true));
}

TEST_F(PathOnDisk, SizeOfLocalFiles) {
    // The counter is shared by all tests and not reset here, so only its change is checked. An
    // empty file has size 0 and a missing one -1, so callers can tell them apart.
    const int readersBefore = PathDoubles::readersRequested;
    const std::wstring empty = MakeFile(L"empty.bin", 0);
    const std::wstring some = MakeFile(L"some.bin", 12345);
    CreateDirectoryW((folder + L"sub").c_str(), nullptr);
    EXPECT_EQ(KLFileName(some.c_str()).GetSize(false), 12345);
    EXPECT_EQ(KLFileName(some.c_str()).GetSize(true), 12345);
    EXPECT_EQ(KLFileName(empty.c_str()).GetSize(false), 0);
    EXPECT_EQ(KLFileName((folder + L"missing.bin").c_str()).GetSize(false), -1);
    EXPECT_EQ(KLFileName(L"").GetSize(false), -1);
    EXPECT_EQ(PathDoubles::readersRequested, readersBefore);  // local sizes never make a reader

    // Wildcards name no file, not the first file that they match.
    MakeFile(L"a1.bin", 7);
    // A lookup through FindFirstFileW would accept such patterns and report the 7 bytes of
    // "a1.bin". Windows file systems also treat "<" as a wildcard. The plain name is asked
    // afterwards to show that the file was there to be matched.
    for (const wchar_t* pattern : {L"a?.bin", L"a*.bin", L"*", L"a1.b?n", L"a<.bin"})
        EXPECT_EQ(KLFileName((folder + pattern).c_str()).GetSize(false), -1) << pattern;
    EXPECT_EQ(KLFileName((folder + L"a1.bin").c_str()).GetSize(false), 7);
}

// A reader that offers nothing but an open result and a size. Read, Write and Seek fail, so a size
// worked out by reading or seeking could not pass for the one from GetSize.
class FakeReader : public IKLReader {
public:
    bool opens = true;
    int64_t size = 0;
    bool* deleted = nullptr;
    // Reports the deletion through a flag owned by the test, which must outlive the reader. That
    // is how a test sees that GetSize deleted the reader it was given.
    ~FakeReader() override {
        if (deleted) *deleted = true;
    }
    int GetState() override { return 0; }
    bool OpenForWriting() override { return false; }
    bool Open() override { return opens; }
    void Close() override {}
    int Read(void*, int) override { return -1; }
    int Write(const void*, int) override { return -1; }
    int64_t GetSize() override { return size; }
    int64_t GetSizeOrZero() override { return size; }
    int64_t GetPosition() override { return 0; }
    int Seek(int64_t, int) override { return -1; }
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return true; }
    bool IsRemoteStream() override { return true; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return KLBstrHolder(); }
    void SetTimeout(int) override {}
    void SetRequestData(const void*, int) override {}
    void SetProperties(const wchar_t*) override {}
    void SetProperty(const wchar_t*, const wchar_t*) override {}
    KLBstrHolder GetProperty(const wchar_t*) override { return KLBstrHolder(); }
    void SetFirstFlag(bool) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener*) override {}
    bool Abort() override { return false; }
    bool Reserved7() override { return false; }
    double Reserved8() override { return 0; }
    int Reserved9() override { return 0; }
};

TEST(PathUrlSize, AskedWithAHeadRequestOnlyWhenAllowed) {
    const wchar_t* url = L"http://host/dir/a.mp3";
    PathDoubles::readersRequested = 0;
    EXPECT_EQ(KLFileName(url).GetSize(false), -1);
    EXPECT_EQ(PathDoubles::readersRequested, 0);

    struct Case {
        bool haveReader;
        bool opens;
        int64_t size;
        int64_t expected;
    };
    // The first size does not fit into 32 bits, so a narrowed value would show. In the second row
    // the reader has a size of 55 but does not open, and the answer must be -1 and not 55. The
    // third row has no reader at all.
    const Case cases[] = {
        {true, true, 987654321012, 987654321012},
        {true, false, 55, -1},
        {false, false, 0, -1},
    };
    for (const Case& c : cases) {
        bool deleted = false;
        std::wstring askedPath;
        PathDoubles::readerFactory = [&](const wchar_t* path) -> IKLReader* {
            askedPath = path;
            if (!c.haveReader) return nullptr;
            auto* reader = new FakeReader;
            reader->opens = c.opens;
            reader->size = c.size;
            reader->deleted = &deleted;
            return reader;
        };
        EXPECT_EQ(KLFileName(url).GetSize(true), c.expected);
        EXPECT_EQ(askedPath, url);
        // A reader that was handed out must be deleted even when its Open failed; without a reader
        // the flag stays false.
        EXPECT_EQ(deleted, c.haveReader);
    }
    // The factory holds references to variables of the loop body that no longer exist, so it must
    // not stay in place for a later test.
    PathDoubles::readerFactory = nullptr;
}

TEST(PathUrlSize, TheRequestIsAHead) {
    std::wstring requestType;
    PathDoubles::readerFactory = [&](const wchar_t*) -> IKLReader* {
        // Writes into a string of the test, because the reader is already deleted when the result
        // is checked. Each property is appended as "name=value;", so the exact comparison below
        // also fails if a second property is set.
        struct Recording : FakeReader {
            std::wstring* out;
            explicit Recording(std::wstring* o) : out(o) { size = 7; }
            void SetProperty(const wchar_t* name, const wchar_t* value) override {
                *out += std::wstring(name) + L"=" + value + L";";
            }
        };
        return new Recording(&requestType);
    };
    EXPECT_EQ(KLFileName(L"https://host/a.flac").GetSize(true), 7);
    EXPECT_EQ(requestType, L"HTTPREQUEST_TYPE=HEAD;");
    PathDoubles::readerFactory = nullptr;
}

// ---------------------------------------------------------------------------
// Long and full path names

TEST_F(PathOnDisk, LongAndFullPathNames) {
    const std::wstring file = MakeFile(L"a rather long file name.mp3", 1);
    wchar_t shortName[MAX_PATH] = {};
    KLString out(L"x");
    // A volume may keep no short names, and the call then returns the long path itself, which must
    // convert to the same result. Case is ignored in the comparison, since the temporary folder
    // may be spelled differently from its name on the disk.
    if (GetShortPathNameW(file.c_str(), shortName, MAX_PATH) > 0) {
        KLGetLongPathName(out, KLString(shortName));
        EXPECT_EQ(CompareStringOrdinal(out, -1, file.c_str(), -1, TRUE), CSTR_EQUAL) << out.GetText();
    }
    KLGetLongPathName(out, KLString((folder + L"missing.mp3").c_str()));
    EXPECT_STREQ(out, L"");

    // Full names are worked out from the text alone: "x\.." and "." disappear although none of
    // these folders needs to exist. A relative path is put behind the current folder.
    KLGetFullPathName(out, KLString(L"C:\\x\\..\\y\\.\\z.mp3"));
    EXPECT_STREQ(out, L"C:\\y\\z.mp3");
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    std::wstring expected = current;
    if (expected.back() != L'\\') expected += L'\\';
    KLGetFullPathName(out, KLString(L"rel\\a.mp3"));
    EXPECT_EQ(std::wstring(out.GetText()), expected + L"rel\\a.mp3");
    // Filled again, so that the empty result for the path of 303 characters shows that a failure
    // clears the output.
    out = L"x";
    KLGetFullPathName(out, KLString((L"C:\\" + Repeat(L'a', 300)).c_str()));  // no room
    EXPECT_STREQ(out, L"");
}

}  // namespace
