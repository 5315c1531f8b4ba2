// demotree: lays out the demo folder with real shortcuts written through the
// shell's shortcut object.
//
//   demotree.exe ROOT
//
// ROOT\Projects and ROOT\Tools are the folders to select. They hold live
// shortcuts, dead ones (their targets deleted after the shortcut was saved),
// one whose target moved from ROOT\Docs-old to ROOT\Docs, a damaged one, a
// shortcut to a folder, and nested folders. Prints one line per item.

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>

namespace {

// The root with backslashes and, past a drive root, no trailing one. main sets it before the first
// At call, and every relative path here is built on it.
std::string s_root;
// Files that could not be created and shortcuts that could not be saved. A failure does not stop
// the run; it turns the exit code into 1.
int s_failures;

std::string At(const std::string &relative)
{
    return s_root + "\\" + relative;
}

// CreateDirectoryA makes a single level, so the parents are made first by recursion, which ends at
// a path that exists or is empty. For C:\demo\Projects on a bare drive the calls go down to C:,
// which exists, then C:\demo and C:\demo\Projects are created on the way back.
void MakeDirs(const std::string &path)
{
    if (path.empty() || GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos)
        MakeDirs(path.substr(0, slash));
    CreateDirectoryA(path.c_str(), NULL);
}

// Makes the folders above the path and leaves the last component to the caller, which creates a
// file there or moves one in.
void Parent(const std::string &path)
{
    size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos)
        MakeDirs(path.substr(0, slash));
}

void WriteBytes(const std::string &relative, const void *data, DWORD size)
{
    std::string path = At(relative);
    Parent(path);
    // CREATE_ALWAYS empties a file that is already there, so a second run over the same root
    // starts from the same contents.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("failed: cannot write %s\n", path.c_str());
        ++s_failures;
        return;
    }
    DWORD written = 0;
    WriteFile(file, data, size, &written, NULL);
    CloseHandle(file);
}

void File(const std::string &relative, const char *text)
{
    WriteBytes(relative, text, lstrlenA(text));
    printf("file: %s\n", At(relative).c_str());
}

// True only when the shortcut is on disk. Dead and Moved rely on this: they delete or move the
// target only after the save has worked.
bool Link(const std::string &relative, const std::string &target, const char *description)
{
    std::string path = At(relative);
    Parent(path);
    IShellLinkA *link = NULL;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  (void **)&link);
    if (SUCCEEDED(hr)) {
        IPersistFile *file = NULL;
        // The link's properties and its storage are two interfaces of one object, each with its
        // own reference to release.
        hr = link->QueryInterface(IID_IPersistFile, (void **)&file);
        if (SUCCEEDED(hr)) {
            link->SetPath(target.c_str());
            link->SetDescription(description);
            WCHAR wide[MAX_PATH];
            // IPersistFile takes wide paths only, while the rest of the program works in the ANSI
            // code page.
            MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
            hr = file->Save(wide, TRUE);
            file->Release();
        }
        link->Release();
    }
    // hr holds the result of the last step reached, so one test covers creation, the interface
    // query and the save.
    if (FAILED(hr)) {
        printf("failed: shortcut %s (0x%08lX)\n", path.c_str(), (unsigned long)hr);
        ++s_failures;
        return false;
    }
    return true;
}

// Writes the target only when it is missing. Photo.lnk therefore points at the photo.jpg that main
// wrote before, with its text intact.
void Live(const std::string &relative, const std::string &targetRelative)
{
    if (GetFileAttributesA(At(targetRelative).c_str()) == INVALID_FILE_ATTRIBUTES)
        File(targetRelative, "still here\r\n");
    if (Link(relative, At(targetRelative), "a shortcut whose target is there"))
        printf("live: %s -> %s\n", At(relative).c_str(), At(targetRelative).c_str());
}

// The target exists while the shortcut is saved (as when it was made), and
// is deleted afterwards.
void Dead(const std::string &relative, const std::string &targetRelative)
{
    File(targetRelative, "about to go\r\n");
    if (Link(relative, At(targetRelative), "a shortcut whose target is gone")) {
        DeleteFileA(At(targetRelative).c_str());
        printf("dead: %s -> %s\n", At(relative).c_str(), At(targetRelative).c_str());
    }
}

void Moved(const std::string &relative, const std::string &fromRelative, const std::string &toRelative)
{
    File(fromRelative, "moved later\r\n");
    if (Link(relative, At(fromRelative), "a shortcut whose target moved")) {
        // MoveFileA does not create the destination's folder. The saved shortcut goes on recording
        // the old path.
        Parent(At(toRelative));
        MoveFileA(At(fromRelative).c_str(), At(toRelative).c_str());
        printf("moved: %s -> %s, now at %s\n", At(relative).c_str(), At(fromRelative).c_str(),
               At(toRelative).c_str());
    }
}

void Damaged(const std::string &relative)
{
    // Looks like a shortcut by name; the shortcut object cannot load it.
    unsigned char bytes[256];
    // A fixed pattern, the same on each run. It begins 41, 114, whereas a shortcut file begins
    // with its header size, 0x4C, so loading is refused at the start.
    for (unsigned i = 0; i < sizeof bytes; ++i)
        bytes[i] = (unsigned char)(i * 73 + 41);
    WriteBytes(relative, bytes, sizeof bytes);
    printf("damaged: %s\n", At(relative).c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // Lines end in LF alone: the reader is usually a Unix script.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2) {
        fprintf(stderr, "usage: demotree.exe ROOT\n");
        return 2;
    }
    std::string root = argv[1];
    // Under Wine, drive Z: is by default the Unix root, so /tmp/demo becomes Z:\tmp\demo once the
    // slashes are turned.
    if (!root.empty() && root[0] == '/')
        root = "Z:" + root;
    for (char &c : root)
        if (c == '/')
            c = '\\';
    // At adds its own separator, so trailing ones go. Stopping at three characters keeps the
    // backslash of C:\, without which the path would mean the drive's current folder.
    while (root.size() > 3 && root.back() == '\\')
        root.pop_back();
    s_root = root;
    MakeDirs(s_root);

    // Link creates COM objects, so this has to succeed before the first shortcut is made.
    if (FAILED(CoInitialize(NULL))) {
        fprintf(stderr, "demotree: CoInitialize failed\n");
        return 1;
    }

    File("Projects\\readme.txt", "The demo folder.\r\n");
    Live("Projects\\Report.lnk", "Projects\\report.txt");
    Dead("Projects\\Old notes.lnk", "Projects\\notes-2019.txt");
    Damaged("Projects\\Damaged.lnk");
    File("Projects\\Archive\\2019\\photo.jpg", "not really a picture\r\n");
    Dead("Projects\\Archive\\2019\\Budget 2019.lnk", "Projects\\Archive\\2019\\budget.xls");
    Live("Projects\\Archive\\2019\\Photo.lnk", "Projects\\Archive\\2019\\photo.jpg");
    Moved("Projects\\Archive\\Manual.lnk", "Docs-old\\manual.txt", "Docs\\manual.txt");
    MakeDirs(At("Tools\\bin"));
    Live("Tools\\Editor.lnk", "Tools\\bin\\editor.exe");
    Dead("Tools\\Setup.lnk", "Downloads\\setup.exe");
    if (Link("Tools\\Projects folder.lnk", At("Projects"), "a shortcut to a folder"))
        printf("live: %s -> %s\n", At("Tools\\Projects folder.lnk").c_str(), At("Projects").c_str());
    // RemoveDirectoryA removes only empty folders. By now setup.exe has been deleted and
    // manual.txt moved away, so the old targets' folders can go as well.
    RemoveDirectoryA(At("Downloads").c_str());
    RemoveDirectoryA(At("Docs-old").c_str());

    CoUninitialize();
    printf("select: %s %s\n", At("Projects").c_str(), At("Tools").c_str());
    // The old and new folder of the move made above, as a pair joined by an equals sign.
    printf("resolve: %s=%s\n", At("Docs-old").c_str(), At("Docs").c_str());
    return s_failures ? 1 : 0;
}
