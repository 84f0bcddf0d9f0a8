#pragma once
// The Dear ImGui references' common steps, for the benches that link ImGui: the current
// context set to a display of the given size in pixels with no ini file and its font atlas
// built, and a frame begun as one undecorated window over the whole display.

#include <imgui.h>

namespace bench {

inline void imgui_setup_io(ImVec2 display) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
}

// The caller ends the window (ImGui::End) and renders the frame.
inline void imgui_begin_frame(float delta, const char* window) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = delta;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin(window, nullptr, ImGuiWindowFlags_NoDecoration);
}

}  // namespace bench
