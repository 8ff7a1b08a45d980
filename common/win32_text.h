// Text between the programs' bytes and the UTF-16 of the Windows API. The
// programs' bytes are in the system's ANSI code page, as a DOS-era
// configuration file or command line is.
#pragma once

#include <string>
#include <string_view>
#include <windows.h>

namespace vek::win32 {

inline std::wstring widen(std::string_view text, UINT code_page = CP_ACP) {
    if (text.empty())
        return {};
    int size =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        size);
    return wide;
}

inline std::string narrow(std::wstring_view text, UINT code_page = CP_ACP) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    return bytes;
}

} // namespace vek::win32
