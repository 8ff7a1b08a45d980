// The file-system layer on Windows: notes hidden and put in place whole, the
// read-only attribute, a file another program holds, names that would reach
// elsewhere, the lock, and positioned reading and writing.
#include "dos_error.h"
#include "dos_name.h"
#include "file_system.h"
#include "win32_text.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace vek;

namespace {

// Runs the action and gives back the words of the DosError it throws, or an empty string if it
// throws nothing. An action that succeeds against expectation therefore fails the comparison with
// the expected words. Exceptions of other types are not caught here and end the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const DosError& error) {
        return error.what();
    }
    return "";
}

// A fresh folder under the temporary folder, removed with what it holds.
class ScratchFolder {
  public:
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for folders within one process: process 4120 makes "vek-fs-4120-1\" first, then
    // "vek-fs-4120-2\". The path must end in a backslash, because operator/ and remove_tree append
    // names to it directly.
    ScratchFolder() {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        static int count = 0;
        path_ = std::string(base) + "vek-fs-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++count) + "\\";
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    // The tests declare their folder before any Directory or File. Locals are destroyed in reverse
    // order, so those objects are gone before the tree is removed.
    ~ScratchFolder() { remove_tree(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + name; }

  private:
    // Empties the folder from the bottom up, since RemoveDirectoryA takes only empty folders. The
    // argument must end in a backslash. Failures are passed over, so a file still held leaves its
    // folder behind without failing the test.
    static void remove_tree(const std::string& folder) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::string name = found.cFileName;
                // The search also returns these two entries. Following ".." would climb into the
                // temporary folder itself and delete what lies there. The continue still runs
                // FindNextFileA, which stands in the loop's condition.
                if (name == "." || name == "..")
                    continue;
                std::string path = folder + name;
                // DeleteFileA refuses a read-only file, and some tests set that attribute. The
                // folder check below uses the attributes the search found, so this reset does not
                // disturb it.
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(path + "\\");
                else
                    DeleteFileA(path.c_str());
            } while (FindNextFileA(search, &found));
            // The search handle must be closed first, as an open one keeps the folder from being
            // removed.
            FindClose(search);
        }
        RemoveDirectoryA(folder.c_str());
    }
    std::string path_;
};

// Writes the bytes as they are, so "\r\n" stays two characters, and replaces an existing file. It
// returns void because ASSERT_NE needs that; a failed assertion leaves only this helper, and the
// calling test goes on.
void write_file(const std::string& path, const std::string& content) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(h);
}

// Shares writing as well as reading, so a test can look at a file that it still has open for
// writing, as the history test does. "<missing>" tells a file that cannot be opened from an empty
// one.
std::string read_file(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count has to be checked
    // along with the result.
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(h);
    return content;
}

// A missing file gives INVALID_FILE_ATTRIBUTES, which has every bit set. Expecting a bit to be
// clear therefore also proves that the file is there.
DWORD attributes(const std::string& path) {
    return GetFileAttributesA(path.c_str());
}

} // namespace

TEST(WindowsFiles, NotesAreHiddenAndPutInPlaceWhole) {
    ScratchFolder folder;
    Directory d = Directory::open(folder.path());
    d.replace_whole(".vek-transfer", "first", NewFileAccess::owner_only);
    // The second call meets a note that already exists and is hidden, and must replace all of it.
    d.replace_whole(".vek-transfer", "second, longer", NewFileAccess::owner_only);
    EXPECT_EQ(read_file(folder / ".vek-transfer"), "second, longer");
    EXPECT_TRUE(attributes(folder / ".vek-transfer") & FILE_ATTRIBUTE_HIDDEN);
    d.replace_whole("vek.cfg", "C:\\A\\\r\nC:\\B\\\r\n", NewFileAccess::shared);
    EXPECT_FALSE(attributes(folder / "vek.cfg") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(read_file(folder / "vek.cfg"), "C:\\A\\\r\nC:\\B\\\r\n");
    // Nothing is left of the files the replacements passed through.
    EXPECT_EQ(d.list(), (std::vector<std::string>{".vek-transfer", "vek.cfg"}));
    File note = d.create_new(".logs.zip.packed", NewFileAccess::owner_only);
    note.close_checked();
    EXPECT_TRUE(attributes(folder / ".logs.zip.packed") & FILE_ATTRIBUTE_HIDDEN);
    // create_new never takes over an existing name; the second call fails and the note made first
    // stays.
    EXPECT_EQ(error_of([&] { d.create_new(".logs.zip.packed", NewFileAccess::owner_only); }),
              "Path/File access error");
    d.remove_note(".logs.zip.packed");
    d.remove_note(".logs.zip.packed"); // a missing note is no failure
    EXPECT_EQ(d.list(), (std::vector<std::string>{".vek-transfer", "vek.cfg"}));
}

TEST(WindowsFiles, AFileMadeUnderAHiddenNameIsShownOnceItTakesItsOwn) {
    ScratchFolder folder;
    Directory d = Directory::open(folder.path());
    // This file is created with shared access and is still expected to be hidden, so hiding does
    // not hang on owner_only. The names hidden in these tests are those that begin with a dot.
    File rewrite = d.create_new(".logs.zip.new", NewFileAccess::shared);
    rewrite.write_all_at("PK", 2, 0);
    rewrite.close_checked();
    EXPECT_TRUE(attributes(folder / ".logs.zip.new") & FILE_ATTRIBUTE_HIDDEN);
    // The rename has to clear the hidden attribute, which Windows would otherwise carry over to
    // the new name.
    d.rename(".logs.zip.new", "logs.zip");
    EXPECT_FALSE(attributes(folder / "logs.zip") & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(read_file(folder / "logs.zip"), "PK");
    // From one hidden name to another, a note stays hidden.
    File note = d.create_new(".logs.zip.rollback.saving", NewFileAccess::owner_only);
    note.close_checked();
    d.rename(".logs.zip.rollback.saving", ".logs.zip.rollback");
    EXPECT_TRUE(attributes(folder / ".logs.zip.rollback") & FILE_ATTRIBUTE_HIDDEN);
    File history = d.create_new("24_12_26.LO1", NewFileAccess::shared);
    history.close_checked();
    EXPECT_FALSE(attributes(folder / "24_12_26.LO1") & FILE_ATTRIBUTE_HIDDEN);
}

TEST(WindowsFiles, ReadOnlyAttributeRefusesDeletionAndReplacement) {
    ScratchFolder folder;
    write_file(folder / "FERRIX1.LOG", "log\r\n");
    SetFileAttributesA((folder / "FERRIX1.LOG").c_str(), FILE_ATTRIBUTE_READONLY);
    Directory d = Directory::open(folder.path());
    EXPECT_TRUE(d.status("FERRIX1.LOG").read_only);
    EXPECT_EQ(error_of([&] { d.remove_file("FERRIX1.LOG"); }), "Path/File access error");
    EXPECT_EQ(error_of([&] { d.open_for_writing("FERRIX1.LOG"); }), "Path/File access error");
    EXPECT_EQ(error_of([&] { d.replace_whole("FERRIX1.LOG", "x", NewFileAccess::shared); }),
              "Path/File access error");
    EXPECT_EQ(read_file(folder / "FERRIX1.LOG"), "log\r\n");
    // The refused replacement must not leave a file of its own behind, so the list holds just the
    // one name.
    EXPECT_EQ(d.list(), (std::vector<std::string>{"FERRIX1.LOG"}));
}

TEST(WindowsFiles, AFolderUnderAFileNameIsNoFile) {
    ScratchFolder folder;
    CreateDirectoryA((folder / "FERRIX2.LOG").c_str(), nullptr);
    Directory d = Directory::open(folder.path());
    EXPECT_EQ(d.status("FERRIX2.LOG").kind, EntryKind::directory);
    // A folder counts as no file for reading and removing, but opening it for writing reports an
    // access error instead.
    EXPECT_EQ(error_of([&] { d.open_for_reading("FERRIX2.LOG"); }), "File not found");
    EXPECT_EQ(error_of([&] { d.remove_file("FERRIX2.LOG"); }), "File not found");
    EXPECT_EQ(error_of([&] { d.open_for_writing("FERRIX2.LOG"); }), "Path/File access error");
    // The refused removal must not have taken the folder away.
    EXPECT_NE(attributes(folder / "FERRIX2.LOG"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(error_of([&] { Directory::open(folder / "missing"); }), "Path not found");
    write_file(folder / "plain", "x");
    // A plain file opened as a directory gives the same words as a missing folder.
    EXPECT_EQ(error_of([&] { Directory::open(folder / "plain"); }), "Path not found");
}

TEST(WindowsFiles, NamesReachNoOtherFolderDriveOrStream) {
    ScratchFolder folder;
    write_file(folder / "log", "x");
    Directory d = Directory::open(folder.path());
    // The names cover the parent and the folder itself, an empty name, both separators, a drive
    // prefix and an NTFS stream of the existing "log". There is no folder "sub", so had "sub\log"
    // been passed on to Windows, the error would be "Path not found" rather than "Bad file name".
    for (const char* name : {"..", ".", "", "sub\\log", "sub/log", "C:log", "log:stream"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of([&] { d.open_for_reading(name); }), "Bad file name");
        EXPECT_EQ(error_of([&] { d.create_new(name, NewFileAccess::shared); }), "Bad file name");
    }
    EXPECT_EQ(read_file(folder / "log"), "x");
}

TEST(WindowsFiles, AFileAnotherProgramHoldsFailsTheStepAndStays) {
    ScratchFolder folder;
    write_file(folder / "FERRIX3.LOG", "still being written\r\n");
    // A share mode of 0 makes every other opening fail with a sharing violation, which is reported
    // as "Path/File access error".
    HANDLE held = CreateFileA((folder / "FERRIX3.LOG").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Directory d = Directory::open(folder.path());
    EXPECT_EQ(error_of([&] { d.open_for_reading("FERRIX3.LOG"); }), "Path/File access error");
    EXPECT_EQ(error_of([&] { d.remove_file("FERRIX3.LOG"); }), "Path/File access error");
    // The handle must go before the content is checked, or read_file would itself be shut out and
    // return "<missing>".
    CloseHandle(held);
    EXPECT_EQ(read_file(folder / "FERRIX3.LOG"), "still being written\r\n");
    // Our own opening shares everything: the mailer may go on writing.
    File reading = d.open_for_reading("FERRIX3.LOG");
    HANDLE mailer = CreateFileA((folder / "FERRIX3.LOG").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Windows checks sharing both ways: the mailer gets its handle only if the open File allows
    // writing and the mailer's own share mode allows reading.
    EXPECT_NE(mailer, INVALID_HANDLE_VALUE);
    CloseHandle(mailer);
}

TEST(WindowsFiles, TheLockIsAHiddenFileThatASecondRunWaitsFor) {
    ScratchFolder folder;
    {
        Directory d = Directory::open(folder.path());
        ASSERT_TRUE(d.try_lock());
        EXPECT_TRUE(attributes(folder / ".vek-lock") & FILE_ATTRIBUTE_HIDDEN);
        // LockFileEx locks belong to a handle, so a second handle in this same process competes
        // for the lock just as another program would.
        HANDLE other = CreateFileA((folder / ".vek-lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        // A zeroed OVERLAPPED starts the range at offset 0, and the length is one byte. The
        // refusal thus shows that the directory's lock covers the first byte of the file.
        OVERLAPPED whole{};
        EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                &whole));
        CloseHandle(other);
    }
    // The lock goes with the directory.
    HANDLE later = CreateFileA((folder / ".vek-lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // OPEN_EXISTING must still find the file: the lock is released with the directory, but the
    // lock file stays on disk.
    ASSERT_NE(later, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    EXPECT_TRUE(
        LockFileEx(later, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole));
    CloseHandle(later);
}

TEST(WindowsFiles, PositionedCallsKeepThePositionAndCopyAppends) {
    ScratchFolder folder;
    write_file(folder / "source", "0123456789");
    write_file(folder / "history", "old\r\n");
    Directory d = Directory::open(folder.path());
    File source = d.open_for_reading("source");
    char two[2];
    // Moves the file's own position to 2, which is where copy_rest_to must start later.
    ASSERT_EQ(source.read_some(two, 2), 2u);
    char at[3];
    // Reads bytes 7 to 9, the last three of ten. From offset 8 only two are left, so the next such
    // call returns false.
    EXPECT_TRUE(source.read_exactly_at(at, 3, 7));
    EXPECT_EQ(std::string(at, 3), "789");
    EXPECT_FALSE(source.read_exactly_at(at, 3, 8)); // past the end
    File history = d.open_for_writing("history");
    FileIdentity before = history.identity();
    // Copies from position 2 to the end, eight bytes, and puts them at offset 5, the length of
    // "old\r\n". The result is the end of the copy, 5 + 8 = 13. Had the positioned reads moved the
    // position, fewer bytes would arrive.
    std::int64_t end = source.copy_rest_to(history, history.length());
    EXPECT_EQ(end, 13);
    history.flush();
    EXPECT_EQ(read_file(folder / "history"), "old\r\n23456789");
    // same_file must still hold after the file has grown from 5 to 13 bytes, while comparing whole
    // identities must notice the change.
    EXPECT_TRUE(history.identity().same_file(before));
    EXPECT_NE(history.identity(), before);
    history.truncate(5);
    history.close_checked();
    EXPECT_EQ(read_file(folder / "history"), "old\r\n");
    EXPECT_EQ(d.status("history").identity.size, 5);
}

TEST(WindowsFiles, TimesCountFrom1970AndPositionedReadsStopAtTheEnd) {
    ScratchFolder folder;
    write_file(folder / "LOG", "0123456789");
    Directory d = Directory::open(folder.path());
    File file = d.open_for_reading("LOG");
    const std::int64_t now_ns = static_cast<std::int64_t>(std::time(nullptr)) * 1000000000;
    // The braces make the product 64 bits wide: 86400 * 1000000000 does not fit in 32 bits, the
    // size of int and long on Windows.
    const std::int64_t day_ns = std::int64_t{86400} * 1000000000;
    // Windows file times count from 1601, so leaving out the shift to 1970 would miss by
    // centuries. A tolerance of one day still catches that and leaves room for rounding.
    EXPECT_LT(std::llabs(file.identity().modified_ns - now_ns), day_ns);
    EXPECT_LT(std::llabs(d.status("LOG").identity.changed_ns - now_ns), day_ns);
    char buffer[8] = {};
    // Eight bytes are asked for at offset 6, but only 10 - 6 = 4 exist. Unlike read_exactly_at,
    // read_at returns the short count, and 0 at or beyond the end.
    EXPECT_EQ(file.read_at(buffer, 8, 6), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(file.read_at(buffer, 8, 10), 0u);
    EXPECT_EQ(file.read_at(buffer, 8, 20), 0u);
}

TEST(WindowsFiles, TheArchiveLockIsHeldAgainstASecondHolderAndGoesWithTheFile) {
    ScratchFolder folder;
    write_file(folder / ".logs.zip.lock", "");
    Directory d = Directory::open(folder.path());
    // Tries the lock through a handle of its own and closes it again, which also drops a lock it
    // has won, so a call leaves nothing locked. It returns a value, so it has to use EXPECT_NE,
    // not ASSERT_NE.
    auto try_lock = [&] {
        HANDLE other =
            CreateFileA((folder / ".logs.zip.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        bool locked =
            LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
        CloseHandle(other);
        return locked;
    };
    {
        File held = d.open_for_writing(".logs.zip.lock");
        ASSERT_TRUE(held.try_lock());
        EXPECT_FALSE(try_lock());
        // A second holder of our own is refused at once, not kept waiting.
        File second = d.open_for_writing(".logs.zip.lock");
        EXPECT_FALSE(second.try_lock());
    }
    // Both File objects are gone here, and no explicit unlock was needed to free the file.
    EXPECT_TRUE(try_lock());
}

TEST(WindowsFiles, TakePermissionsOfGivesTheReadOnlyAndHiddenAttributes) {
    ScratchFolder folder;
    write_file(folder / "old", "old");
    SetFileAttributesA((folder / "old").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    Directory d = Directory::open(folder.path());
    File made = d.create_new("new", NewFileAccess::shared);
    // "new" has no leading dot and was made as an ordinary shared file, so both attributes checked
    // below must come from "old".
    made.take_permissions_of(d.open_for_reading("old"));
    made.close_checked();
    DWORD got = attributes(folder / "new");
    EXPECT_TRUE(got & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(got & FILE_ATTRIBUTE_HIDDEN);
}

TEST(WindowsFiles, TheFolderKeepsItsNameWhileItIsOpen) {
    ScratchFolder folder;
    CreateDirectoryA((folder / "LOGS").c_str(), nullptr);
    Directory d = Directory::open(folder / "LOGS");
    // The open Directory must keep Windows from renaming the folder, so the path it reports stays
    // true.
    EXPECT_FALSE(MoveFileA((folder / "LOGS").c_str(), (folder / "ELSEWHERE").c_str()));
    // The folder was opened without a closing backslash, yet absolute_path() must end in one.
    EXPECT_EQ(d.absolute_path().back(), '\\');
    EXPECT_NE(d.absolute_path().find("LOGS"), std::string::npos);
}

TEST(WindowsFiles, PatternsMatchTheLongNamesInEveryCaseAndNothingElse) {
    ScratchFolder folder;
    // Four names fit "*.LO?". "24_12_26.LO" is one character short and "24_12_26.LOG1" one too
    // long. ".hidden.LO5" is written without the hidden attribute, so it must be left out for its
    // leading dot.
    for (const char* name : {"24_12_26.LO1", "24_12_26.lo2", "24_12_26.Lo3", "24_12_26.LO",
                             "24_12_26.LOG1", "LONGER_NAME_THAN_EIGHT.LO4", ".hidden.LO5"})
        write_file(folder / name, "x");
    // This name fits the pattern too, but folders must not be returned.
    CreateDirectoryA((folder / "folder.LO6").c_str(), nullptr);
    // FindFirstFile's own "*.LO?" would also take "24_12_26.LO" (its "?"
    // may match nothing at the end) and names whose 8.3 short form fits.
    EXPECT_EQ(
        matching_files(folder.path() + "*.LO?"),
        (std::vector<std::string>{folder / "24_12_26.LO1", folder / "24_12_26.Lo3",
                                  folder / "24_12_26.lo2", folder / "LONGER_NAME_THAN_EIGHT.LO4"}));
    // A pattern in small letters finds the same files. The order goes by character code, capitals
    // first: "LO1", "Lo3", "lo2".
    EXPECT_EQ(matching_files(folder.path() + "24_12_26.lo?"),
              (std::vector<std::string>{folder / "24_12_26.LO1", folder / "24_12_26.Lo3",
                                        folder / "24_12_26.lo2"}));
}
