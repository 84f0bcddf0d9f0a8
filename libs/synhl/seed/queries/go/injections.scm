; Embedded languages in Go.
((comment) @injection.content (#set! injection.language "comment"))
