#pragma once
// The App's message: a one-byte tag from 0 to 50 and the payload its tag fixes. The screens
// attach messages to elements, key bindings and input callbacks; the update hook applies them
// one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pixorafe::app {

// The viewport's size (tag 48).
struct Viewport {
    float width = 0;
    float height = 0;
    friend bool operator==(const Viewport&, const Viewport&) = default;
};

struct AppMsg {
    enum Tag : std::uint8_t {
        ShowPanel = 0,              // byte: panel number
        Select = 1,                 // index
        OpenItem = 2,               // index
        Left = 3,
        Right = 4,
        Up = 5,
        Down = 6,
        OpenViewer = 7,
        Back = 8,
        ViewerNext = 9,
        ViewerPrevious = 10,
        Wheel = 11,                 // float: horizontal delta
        SearchChanged = 12,         // text
        TagInputChanged = 13,       // text
        AddTag = 14,
        RemoveTag = 15,             // text: tag id
        AlbumTitleChanged = 16,     // text
        CreateAlbum = 17,
        SetAlbumPicker = 18,        // byte: flag
        AddToAlbum = 19,            // text: album id
        SetPersonFilter = 20,       // optional text: person id
        OpenSignIn = 21,
        CloseSignIn = 22,
        SignInServerChanged = 23,   // text
        SignInUserChanged = 24,     // text
        SignInPasswordChanged = 25, // text
        PasswordSignIn = 26,
        PasskeySignIn = 27,
        AdoptLibrary = 28,
        KeepLibraryLocal = 29,
        AskDisconnect = 30,
        ConfirmDisconnect = 31,
        CancelDisconnect = 32,
        NewUserNameChanged = 33,    // text
        CreateUser = 34,
        DeleteUser = 35,            // text: user name
        ResetUserPassword = 36,     // text: user name
        OldPasswordChanged = 37,    // text
        NewPasswordChanged = 38,    // text
        ChangePassword = 39,
        ToggleFavorite = 40,
        Rotate = 41,
        MoveToTrash = 42,
        ImportPathChanged = 43,     // text
        StartImport = 44,
        PickImportFolder = 45,
        PickImportArchive = 46,
        OpenMemory = 47,            // index: memory
        ViewportResized = 48,       // two floats: width, height
        WindowAction = 49,          // byte: 1 minimise, 2 maximise, 3 close
        Quit = 50,
    };
    static constexpr std::uint8_t LAST_TAG = Quit;
    // Marks the end of a list of messages in the UI runtime; never a message.
    static constexpr std::uint8_t END_OF_LIST = 255;

    // The payload kinds, in the order of the variant's alternatives.
    enum class PayloadKind : std::uint8_t { None, Byte, Index, Float, Size, Text, OptionalText };
    using Payload = std::variant<std::monostate, std::uint8_t, std::uint64_t, float, Viewport, std::string,
                                 std::optional<std::string>>;

    Tag tag = Quit;
    Payload payload;

    AppMsg() = default;
    // A message with the payload given as is (the named makers below fix the right kind).
    explicit AppMsg(Tag t, Payload p = {}) : tag(t), payload(std::move(p)) {}

    // The payload kind that the tag carries.
    static constexpr PayloadKind kind_of(Tag t) {
        switch (t) {
            case ShowPanel:
            case SetAlbumPicker:
            case WindowAction: return PayloadKind::Byte;
            case Select:
            case OpenItem:
            case OpenMemory: return PayloadKind::Index;
            case Wheel: return PayloadKind::Float;
            case ViewportResized: return PayloadKind::Size;
            case SearchChanged:
            case TagInputChanged:
            case RemoveTag:
            case AlbumTitleChanged:
            case AddToAlbum:
            case SignInServerChanged:
            case SignInUserChanged:
            case SignInPasswordChanged:
            case NewUserNameChanged:
            case DeleteUser:
            case ResetUserPassword:
            case OldPasswordChanged:
            case NewPasswordChanged:
            case ImportPathChanged: return PayloadKind::Text;
            case SetPersonFilter: return PayloadKind::OptionalText;
            default: return PayloadKind::None;
        }
    }
    // Whether the payload is of the kind the tag carries.
    bool well_formed() const {
        return tag <= LAST_TAG && static_cast<std::size_t>(kind_of(tag)) == payload.index();
    }

    // A copy, the owned text duplicated.
    AppMsg clone() const { return *this; }

    // The payload as each kind; the kind's empty value when the payload is of another kind.
    std::uint8_t byte() const { return get_or<std::uint8_t>(0); }
    std::uint64_t index() const { return get_or<std::uint64_t>(0); }
    float delta() const { return get_or<float>(0.0f); }
    Viewport size() const { return get_or<Viewport>({}); }
    const std::string& text() const {
        static const std::string empty;
        const auto* s = std::get_if<std::string>(&payload);
        return s ? *s : empty;
    }
    std::optional<std::string> optional_text() const { return get_or<std::optional<std::string>>(std::nullopt); }

    // One maker per tag, with its payload kind.
    static AppMsg show_panel(std::uint8_t panel) { return AppMsg(ShowPanel, panel); }
    static AppMsg select(std::uint64_t i) { return AppMsg(Select, i); }
    static AppMsg open_item(std::uint64_t i) { return AppMsg(OpenItem, i); }
    static AppMsg left() { return AppMsg(Left); }
    static AppMsg right() { return AppMsg(Right); }
    static AppMsg up() { return AppMsg(Up); }
    static AppMsg down() { return AppMsg(Down); }
    static AppMsg open_viewer() { return AppMsg(OpenViewer); }
    static AppMsg back() { return AppMsg(Back); }
    static AppMsg viewer_next() { return AppMsg(ViewerNext); }
    static AppMsg viewer_previous() { return AppMsg(ViewerPrevious); }
    static AppMsg wheel(float delta) { return AppMsg(Wheel, delta); }
    static AppMsg search_changed(std::string t) { return AppMsg(SearchChanged, std::move(t)); }
    static AppMsg tag_input_changed(std::string t) { return AppMsg(TagInputChanged, std::move(t)); }
    static AppMsg add_tag() { return AppMsg(AddTag); }
    static AppMsg remove_tag(std::string tag_id) { return AppMsg(RemoveTag, std::move(tag_id)); }
    static AppMsg album_title_changed(std::string t) { return AppMsg(AlbumTitleChanged, std::move(t)); }
    static AppMsg create_album() { return AppMsg(CreateAlbum); }
    static AppMsg set_album_picker(bool open) { return AppMsg(SetAlbumPicker, std::uint8_t(open ? 1 : 0)); }
    static AppMsg add_to_album(std::string album_id) { return AppMsg(AddToAlbum, std::move(album_id)); }
    static AppMsg set_person_filter(std::optional<std::string> person) {
        return AppMsg(SetPersonFilter, Payload(std::in_place_index<6>, std::move(person)));
    }
    static AppMsg open_sign_in() { return AppMsg(OpenSignIn); }
    static AppMsg close_sign_in() { return AppMsg(CloseSignIn); }
    static AppMsg sign_in_server_changed(std::string t) { return AppMsg(SignInServerChanged, std::move(t)); }
    static AppMsg sign_in_user_changed(std::string t) { return AppMsg(SignInUserChanged, std::move(t)); }
    static AppMsg sign_in_password_changed(std::string t) { return AppMsg(SignInPasswordChanged, std::move(t)); }
    static AppMsg password_sign_in() { return AppMsg(PasswordSignIn); }
    static AppMsg passkey_sign_in() { return AppMsg(PasskeySignIn); }
    static AppMsg adopt_library() { return AppMsg(AdoptLibrary); }
    static AppMsg keep_library_local() { return AppMsg(KeepLibraryLocal); }
    static AppMsg ask_disconnect() { return AppMsg(AskDisconnect); }
    static AppMsg confirm_disconnect() { return AppMsg(ConfirmDisconnect); }
    static AppMsg cancel_disconnect() { return AppMsg(CancelDisconnect); }
    static AppMsg new_user_name_changed(std::string t) { return AppMsg(NewUserNameChanged, std::move(t)); }
    static AppMsg create_user() { return AppMsg(CreateUser); }
    static AppMsg delete_user(std::string name) { return AppMsg(DeleteUser, std::move(name)); }
    static AppMsg reset_user_password(std::string name) { return AppMsg(ResetUserPassword, std::move(name)); }
    static AppMsg old_password_changed(std::string t) { return AppMsg(OldPasswordChanged, std::move(t)); }
    static AppMsg new_password_changed(std::string t) { return AppMsg(NewPasswordChanged, std::move(t)); }
    static AppMsg change_password() { return AppMsg(ChangePassword); }
    static AppMsg toggle_favorite() { return AppMsg(ToggleFavorite); }
    static AppMsg rotate() { return AppMsg(Rotate); }
    static AppMsg move_to_trash() { return AppMsg(MoveToTrash); }
    static AppMsg import_path_changed(std::string t) { return AppMsg(ImportPathChanged, std::move(t)); }
    static AppMsg start_import() { return AppMsg(StartImport); }
    static AppMsg pick_import_folder() { return AppMsg(PickImportFolder); }
    static AppMsg pick_import_archive() { return AppMsg(PickImportArchive); }
    static AppMsg open_memory(std::uint64_t i) { return AppMsg(OpenMemory, i); }
    static AppMsg viewport_resized(float width, float height) { return AppMsg(ViewportResized, Viewport{width, height}); }
    static AppMsg window_action(std::uint8_t action) { return AppMsg(WindowAction, action); }
    static AppMsg quit() { return AppMsg(Quit); }

    friend bool operator==(const AppMsg&, const AppMsg&) = default;

private:
    template <typename T>
    T get_or(T fallback) const {
        const auto* v = std::get_if<T>(&payload);
        return v ? *v : fallback;
    }
};

}  // namespace pixorafe::app
