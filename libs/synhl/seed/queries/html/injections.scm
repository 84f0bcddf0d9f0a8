; Scripts and styles embedded in HTML.
((script_element (raw_text) @injection.content) (#set! injection.language "javascript"))
((style_element (raw_text) @injection.content) (#set! injection.language "css"))
((comment) @injection.content (#set! injection.language "comment"))
