/*
 * Turns image bytes into an icon handle and a list of items into a native popup menu whose command
 * ids lead back to actions. A PNG goes to the system decoder whole; for an ICO file the directory
 * is read, one entry is picked by width and only its slice is decoded. The whole directory is
 * checked before that choice, so one bad entry rejects the file. TrayMenu's constructor fills the
 * native menu and the entry list in step, and running a command consults only that list.
 */
#include "platform/win32/tray_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/win32/wide_text.hpp"

namespace vistrel::platform::win32 {
namespace {

constexpr unsigned char PNG_SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t ICON_DIR_SIZE = 6;
constexpr std::size_t ICON_ENTRY_SIZE = 16;
// The icon format version CreateIconFromResourceEx expects.
constexpr DWORD ICON_FORMAT_VERSION = 0x00030000;

// Does no bounds check: callers must first ensure that at + width lies within the bytes, with
// width at most 4. The cast to unsigned char keeps a byte of 0x80 or more from sign-extending over
// the higher bytes. Bytes 0x20 0x01 read with width 2 give 0x0120, or 288.
std::uint32_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

bool is_png(std::string_view bytes) {
    return bytes.size() > sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0;
}

// One image of an ICO file: where its bytes are.
struct IconEntry {
    int width = 0;  // 0 in the file means 256
    std::size_t offset = 0;
    std::size_t size = 0;
};

// The directory of an ICO file: reserved 0 (u16), type 1 (u16), count (u16), then per image
// width, height, colours, reserved (u8 each), planes, bit count (u16 each), size, offset (u32 each).
std::vector<IconEntry> icon_entries(std::string_view bytes) {
    if (bytes.size() < ICON_DIR_SIZE || read_le(bytes, 0, 2) != 0 || read_le(bytes, 2, 2) != 1)
        throw std::runtime_error("The tray icon is neither an ICO file nor a PNG image");
    const std::size_t count = read_le(bytes, 4, 2);
    // The count is 16 bits wide, so the product cannot overflow. Two images need at least 6 + 2 *
    // 16 = 38 bytes.
    if (count == 0 || bytes.size() < ICON_DIR_SIZE + count * ICON_ENTRY_SIZE)
        throw std::runtime_error("The tray icon's directory is cut short");
    std::vector<IconEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = ICON_DIR_SIZE + i * ICON_ENTRY_SIZE;
        IconEntry entry;
        entry.width = static_cast<int>(read_le(bytes, at, 1));
        if (entry.width == 0) entry.width = 256;
        entry.size = read_le(bytes, at + 8, 4);
        entry.offset = read_le(bytes, at + 12, 4);
        // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids a
        // sum that could overflow a 32-bit size_t. In a 100-byte file, offset 90 with size 20 is
        // refused because only 10 bytes remain.
        if (entry.size == 0 || entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset)
            throw std::runtime_error("The tray icon's image " + std::to_string(i) + " lies outside the file");
        entries.push_back(entry);
    }
    return entries;
}

// The smallest image at least `size` wide, else the largest one.
IconEntry nearest_entry(const std::vector<IconEntry>& entries, int size) {
    // The list must not be empty, which icon_entries ensures by refusing a count of 0. For size 24
    // and widths 16, 48, 32, the choice moves from 16 to 48, which fits, then to 32, which fits
    // more closely. Equal widths keep the earlier entry.
    const IconEntry* best = nullptr;
    for (const IconEntry& entry : entries) {
        const bool fits = entry.width >= size;
        if (!best) {
            best = &entry;
        } else if (fits && (best->width < size || entry.width < best->width)) {
            best = &entry;
        } else if (!fits && best->width < size && entry.width > best->width) {
            best = &entry;
        }
    }
    return *best;
}

UniqueIcon icon_from_bits(std::string_view bits, int size) {
    // The function reads but never writes the bits; its signature predates const.
    auto* data = reinterpret_cast<PBYTE>(const_cast<char*>(bits.data()));
    HICON icon = CreateIconFromResourceEx(data, static_cast<DWORD>(bits.size()), TRUE, ICON_FORMAT_VERSION, size, size,
                                          LR_DEFAULTCOLOR);
    if (icon == nullptr) {
        // Read before any other system call can replace it.
        const DWORD code = GetLastError();
        if (code == 0) throw std::runtime_error("Unable to decode the tray icon");  // the call says no more
        throw last_error("Unable to decode the tray icon", code);
    }
    return UniqueIcon(icon);
}

}  // namespace

UniqueIcon icon_from_image(std::string_view image, int size) {
    if (is_png(image)) return icon_from_bits(image, size);
    const IconEntry entry = nearest_entry(icon_entries(image), size);
    return icon_from_bits(image.substr(entry.offset, entry.size), size);
}

std::wstring menu_label(const std::string& label) {
    std::wstring shown;
    for (const wchar_t c : to_wide(label)) {
        shown += c;
        // "R&D" becomes "R&&D", which the menu draws as "R&D".
        if (c == L'&') shown += L'&';
    }
    return shown;
}

void copy_field(const std::wstring& text, wchar_t* field, std::size_t field_size) {
    // With a size of 0 the subtraction below would wrap to a huge length.
    if (field_size == 0) return;
    std::size_t length = std::min(text.size(), field_size - 1);
    // A high surrogate left as the last unit would stand without its partner.
    if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
    std::memcpy(field, text.data(), length * sizeof(wchar_t));
    field[length] = L'\0';
}

TrayMenu::TrayMenu(const std::vector<TrayMenuItem>& items) : _menu(CreatePopupMenu()) {
    if (_menu == nullptr) throw last_error("Unable to create the tray menu");
    for (const TrayMenuItem& item : items) {
        // Separators take an id and an entry too, so ids and indexes stay aligned: Open, a
        // separator and Quit get 1, 2 and 3. Starting at 1 leaves 0 free for TrackPopupMenuEx to
        // report that nothing was chosen.
        const UINT command = FIRST_COMMAND + static_cast<UINT>(_entries.size());
        const std::wstring label = menu_label(item.label);
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
        info.wID = command;
        if (item.separator) {
            info.fMask = MIIM_FTYPE | MIIM_ID;
            info.fType = MFT_SEPARATOR;
        } else {
            info.fType = MFT_STRING;
            info.fState = (item.enabled ? MFS_ENABLED : MFS_DISABLED) | (item.checked.value_or(false) ? MFS_CHECKED : 0) |
                          (item.is_default ? MFS_DEFAULT : 0);
            info.dwTypeData = const_cast<wchar_t*>(label.c_str());  // copied by the call
        }
        if (!InsertMenuItemW(_menu, GetMenuItemCount(_menu), TRUE, &info)) {
            // The error is captured before DestroyMenu can overwrite it. The destructor does not
            // run for an object whose constructor throws, so the menu is destroyed here.
            const OsError failure = last_error("Unable to add an item to the tray menu");
            DestroyMenu(_menu);
            throw failure;
        }
        _entries.push_back({!item.separator && item.enabled, item.separator ? nullptr : item.action});
        // If several items are marked default, the last one wins.
        if (item.is_default && !item.separator) _default = command;
    }
}

TrayMenu::~TrayMenu() { DestroyMenu(_menu); }

bool TrayMenu::run(UINT command) const {
    // The first test also keeps the subtraction from wrapping for id 0. With three entries, ids 1
    // to 3 pass and 4 is refused.
    if (command < FIRST_COMMAND || command - FIRST_COMMAND >= _entries.size()) return false;
    const Entry& entry = _entries[command - FIRST_COMMAND];
    if (!entry.enabled || !entry.action) return false;
    try {
        entry.action();
    } catch (const std::exception&) {
        // The action only hands its work on; a failure there has nothing to tell the shell.
    }
    // Also reached after a caught exception, so true means the action was started, not that it
    // succeeded.
    return true;
}

bool TrayMenu::run_default() const { return _default && run(*_default); }

}  // namespace vistrel::platform::win32
