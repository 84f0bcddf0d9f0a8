#version 450
// One branch per source, chosen by in_tex against the midpoints 4.5, 3.5, 2.5, 1.5, 0.5:
// rounded rectangle, NV12 video, RGBA video, soft shadow, image atlas, else glyph atlas (solid fills
// sample its fully covered cell). Colours are straight alpha. Image and video quads
// map their corners to the texture's edges, so a 1:1 image samples texel centres
// exactly; in_extra holds the rectangle of texel centres that the sample is clamped
// to, so linear filtering never reads a neighbour in the atlas.

layout(binding = 1) uniform sampler2D tex_sampler;
layout(binding = 2) uniform sampler2D image_sampler;
layout(binding = 3) uniform sampler2D video_sampler;
layout(binding = 4) uniform sampler2D video_y_sampler;
layout(binding = 5) uniform sampler2D video_uv_sampler;

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec4 out_color;
layout(location = 2) in float in_tex;
layout(location = 3) in vec4 in_extra;

layout(location = 0) out vec4 final_color;

// 0: every branch, chosen per vertex by in_tex. The pipelines of the common kinds fix it, so
// that the driver compiles their branch alone: 1 solid colour, 2 glyph, 3 image, 4 shadow,
// 5 rounded rectangle.
layout(constant_id = 0) const int kVariant = 0;

vec4 glyph(vec4 c) {
    float a = texture(tex_sampler, in_uv).r;
    return vec4(c.rgb, c.a * a);
}

vec4 image(vec4 c, vec2 uv) {
    vec4 t = texture(image_sampler, uv);
    return vec4(t.rgb, t.a * c.a);
}

// False where the shadow is too faint to draw (the fragment is discarded).
bool shadow(vec4 c, out vec4 colour) {
    float r = in_uv.x;
    float sigma = in_uv.y;
    vec2 d = abs(gl_FragCoord.xy - in_extra.xy) - in_extra.zw + vec2(r, r);
    float dist = length(max(d, vec2(0.0))) + min(max(d.x, d.y), 0.0) - r;
    float cov = dist <= 0.0 ? 1.0 : exp(-(dist * dist) / (2.0 * sigma * sigma));
    colour = vec4(c.rgb, c.a * cov);
    return !(cov < 0.003);
}

// A rounded rectangle's coverage at the pixel centre from its signed distance (in_uv.x the
// radius, in_extra its centre and half size): a fill (in_uv.y < 0) 0.5 - distance, a border of
// half-width in_uv.y that plus 0.5 - |distance|.
vec4 rounded(vec4 c) {
    float r = in_uv.x;
    vec2 q = abs(gl_FragCoord.xy - in_extra.xy) - (in_extra.zw - vec2(r, r));
    float dist = min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r;
    float cov = in_uv.y < 0.0 ? clamp(0.5 - dist, 0.0, 1.0) : clamp(in_uv.y + 0.5 - abs(dist), 0.0, 1.0);
    return vec4(c.rgb, c.a * cov);
}

void main() {
    vec4 c = out_color;
    if (kVariant == 5) {  // rounded rectangles, and solid colour beside them
        final_color = in_tex > 4.5 ? rounded(c) : c;
        return;
    }
    if (kVariant == 1) {
        final_color = c;
        return;
    }
    if (kVariant == 2) {
        final_color = glyph(c);
        return;
    }
    vec2 uv = clamp(in_uv, in_extra.xy, in_extra.zw);
    if (kVariant == 3) {
        final_color = image(c, uv);
        return;
    }
    if (kVariant == 4) {
        vec4 s;
        if (!shadow(c, s)) discard;
        final_color = s;
        return;
    }
    if (in_tex > 4.5) {
        final_color = rounded(c);
    } else if (in_tex > 3.5) {
        float y = texture(video_y_sampler, uv).r * 255.0;
        vec2 cbcr = texture(video_uv_sampler, uv).rg * 255.0;
        float yp = 1.1643835 * (y - 16.0);
        float u = cbcr.x - 128.0;
        float v = cbcr.y - 128.0;
        vec3 rgb = vec3(yp + 1.7927408 * v, yp - 0.2132486 * u - 0.5329093 * v, yp + 2.1124017 * u);
        final_color = vec4(clamp(rgb / 255.0, 0.0, 1.0), c.a);
    } else if (in_tex > 2.5) {
        vec4 t = texture(video_sampler, uv);
        final_color = vec4(t.rgb, t.a * c.a);
    } else if (in_tex > 1.5) {
        vec4 s;
        if (!shadow(c, s)) discard;
        final_color = s;
    } else if (in_tex > 0.5) {
        final_color = image(c, uv);
    } else {
        final_color = glyph(c);
    }
}
