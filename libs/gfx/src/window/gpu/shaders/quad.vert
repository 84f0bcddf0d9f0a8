#version 450
// Every quad of the frame: pixel positions placed by the swap chain's pre-transform.

layout(binding = 0) uniform Ubo {
    vec2 screen_size;
    vec2 rot_a;
    vec2 rot_b;
    vec2 rot_t;
} ubo;

layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;
layout(location = 3) in float in_tex;
layout(location = 4) in vec4 in_extra;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;
layout(location = 2) out float out_tex;
layout(location = 3) out vec4 out_extra;

void main() {
    out_uv = in_uv;
    out_color = in_color;
    out_tex = in_tex;
    out_extra = in_extra;
    vec2 p = ubo.rot_a * in_pos.x + ubo.rot_b * in_pos.y + ubo.rot_t;
    vec2 ndc = p / ubo.screen_size * 2.0 - vec2(1.0, 1.0);
    gl_Position = vec4(ndc.x, ndc.y, 0.0, 1.0);
}
