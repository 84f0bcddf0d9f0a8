; Embedded languages in Zig.
((comment) @injection.content (#set! injection.language "comment"))
