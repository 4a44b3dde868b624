// What a Windows player's machine sees of tarn-launcher.exe before it runs:
// a window-subsystem program that needs nothing but Windows' own DLLs, with
// the logo as its icon and the version block Explorer shows. Read with
// mingw-w64's objdump and icoutils' wrestool from the windows build's exe
// (TARN_WINDOWS_EXE, set by the "windows-exe" test preset).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string exePath() {
  const char* p = std::getenv("TARN_WINDOWS_EXE");
  return p ? p : "";
}

// Everything cmd prints on standard output (the exe path is ours, quoted).
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string resource(const std::string& type, const std::string& name) {
  return run("wrestool -x --raw --type=" + type + " --name=" + name + " '" + exePath() + "' 2>/dev/null");
}

uint32_t le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// The version block's strings are UTF-16LE; ours are plain ASCII.
std::string ascii(const std::string& utf16) {
  std::string out;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) out += utf16[i + 1] == 0 ? utf16[i] : '?';
  return out;
}

class WindowsExe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(exePath().empty()) << "TARN_WINDOWS_EXE must name the cross-built tarn-launcher.exe";
    ASSERT_TRUE(fs::exists(exePath())) << exePath();
  }
};

// Windows 10's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs, as Microsoft documents the mechanism): the loader maps
// these from the system folder, whatever lies beside the program. Any other
// DLL imported directly would be looked for in the program's own folder
// first, and the program first runs from a download folder. (ntdll.dll is
// always the system's and never imported by name here.)
const std::set<std::string> knownDlls = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(WindowsExe, IsAWindowProgramThatImportsOnlyKnownDlls) {
  const std::string headers = run("x86_64-w64-mingw32-objdump -p '" + exePath() + "'");
  ASSERT_FALSE(headers.empty());
  EXPECT_TRUE(std::regex_search(headers, std::regex(R"(Subsystem\s+00000002\s+\(Windows GUI\))"))) << headers;
  EXPECT_TRUE(headers.find("file format pei-x86-64") != std::string::npos);

  // The import table (objdump lists it, not the delay-load one): no C++ or
  // threads runtime beside the exe, no library of ours, and no system DLL
  // that a file dropped beside the exe could stand in for.
  std::set<std::string> imported;
  std::regex dll(R"(DLL Name: (\S+))");
  for (std::sregex_iterator it(headers.begin(), headers.end(), dll), end; it != end; ++it)
    imported.insert(lower((*it)[1]));
  EXPECT_TRUE(imported.count("kernel32.dll"));
  for (const auto& name : imported) EXPECT_TRUE(knownDlls.count(name)) << "imports " << name << " directly";

  // The other system DLLs its libraries need are delay-loaded (from the
  // system folder, on first use): their names are still in the program.
  std::string image;
  {
    std::ifstream in(exePath(), std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* name : {"CRYPT32.dll", "MSWSOCK.dll", "ncrypt.dll"})
    EXPECT_NE(image.find(std::string(name) + '\0'), std::string::npos) << name;
}

TEST_F(WindowsExe, IconGroupsHoldTheLogoAsOne256PixelPng) {
  for (const char* group : {"1", "32512"}) {
    SCOPED_TRACE(std::string("icon group ") + group);
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries whose width
    // and height bytes are 0 for 256 and whose last field is the icon's id.
    const std::string dir = resource("14", group);
    ASSERT_GE(dir.size(), 6u + 14u);
    EXPECT_EQ(le(dir, 2, 2), 1u);
    ASSERT_EQ(le(dir, 4, 2), 1u) << "one image";
    EXPECT_EQ(static_cast<uint8_t>(dir[6]), 0) << "width 256";
    EXPECT_EQ(static_cast<uint8_t>(dir[7]), 0) << "height 256";
    EXPECT_EQ(le(dir, 6 + 6, 2), 32u) << "32 bits per pixel";
    const std::string id = std::to_string(le(dir, 6 + 12, 2));

    const std::string image = resource("3", id);
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(image, 16), 256u);
    EXPECT_EQ(be32(image, 20), 256u);
    EXPECT_EQ(static_cast<uint8_t>(image[25]), 6) << "RGBA";
  }
}

TEST_F(WindowsExe, VersionBlockNamesTheProduct) {
  const std::string block = ascii(resource("16", "1"));
  ASSERT_FALSE(block.empty());
  const std::pair<const char*, const char*> strings[] = {
      {"CompanyName", "TARN"},
      {"ProductName", "TARN Launcher"},
      {"FileDescription", "TARN Launcher - DDoS-protected game tunnel"},
      {"InternalName", "tarn-launcher"},
      {"OriginalFilename", "tarn-launcher.exe"},
      {"FileVersion", "1.2.17.0"},
      {"ProductVersion", "1.2.17.0"},
  };
  for (const auto& [key, value] : strings) {
    // Each String is its key, zero padding to a 4-byte boundary, its value.
    std::regex entry(std::string(key) + "\\x00+" + value + "\\x00");
    EXPECT_TRUE(std::regex_search(block, entry)) << key << " = " << value;
  }
  // The fixed part carries the same numbers: VS_FIXEDFILEINFO after its key.
  const std::string raw = resource("16", "1");
  const size_t fixed = raw.find(std::string("\xbd\x04\xef\xfe", 4));
  ASSERT_NE(fixed, std::string::npos);
  EXPECT_EQ(le(raw, fixed + 8, 4), (1u << 16) | 2u);  // FileVersionMS 1.2
  EXPECT_EQ(le(raw, fixed + 12, 4), 17u << 16);       // FileVersionLS 17.0
}

TEST_F(WindowsExe, ManifestAsksForUtf8DpiAwarenessAndCurrentWindows) {
  const std::string manifest = resource("24", "1");
  for (const char* want :
       {"<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8",
        "PerMonitorV2", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "level=\"asInvoker\""})
    EXPECT_NE(manifest.find(want), std::string::npos) << want << "\n" << manifest;
}

}  // namespace
