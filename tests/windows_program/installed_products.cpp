// installed_products UPGRADE_CODE: prints one line per product installed with that
// UpgradeCode, as Windows Installer itself knows them (what Settings' "Apps" lists):
//   {PRODUCT-CODE} context=user|machine version=V publisher=P name=N icon=I
// Nothing for none. Exit status 0 unless the installer's database could not be read.
#include <cstdio>
#include <string>
#include <windows.h>

// msi.h needs the types of windows.h first.
#include <msi.h>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// One property of the product in the one context it was installed in; empty if unset.
std::wstring property(const wchar_t* product, MSIINSTALLCONTEXT context, const wchar_t* name) {
    DWORD size = 0;
    wchar_t none[1] = {};
    if (MsiGetProductInfoExW(product, nullptr, context, name, none, &size) != ERROR_MORE_DATA &&
        size == 0) {
        return {};
    }
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetProductInfoExW(product, nullptr, context, name, value.data(), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    value.resize(size);
    return value;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: installed_products UPGRADE_CODE\n");
        return 2;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t product[39] = {};
        const UINT status = MsiEnumRelatedProductsW(argv[1], 0, index, product);
        if (status == ERROR_NO_MORE_ITEMS) {
            return 0;
        }
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "installed_products: MsiEnumRelatedProducts: %u\n", status);
            return 1;
        }
        // A per-user install is known in the user's unmanaged context only.
        MSIINSTALLCONTEXT context = MSIINSTALLCONTEXT_USERUNMANAGED;
        const char* where = "user";
        if (property(product, context, L"VersionString").empty()) {
            context = MSIINSTALLCONTEXT_MACHINE;
            where = "machine";
        }
        std::printf("%s context=%s version=%s publisher=%s name=%s icon=%s\n",
                    utf8(product).c_str(), where,
                    utf8(property(product, context, L"VersionString")).c_str(),
                    utf8(property(product, context, L"Publisher")).c_str(),
                    utf8(property(product, context, L"InstalledProductName")).c_str(),
                    utf8(property(product, context, L"ProductIcon")).c_str());
    }
}
