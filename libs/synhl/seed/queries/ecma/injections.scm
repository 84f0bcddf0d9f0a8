; Embedded languages in JavaScript-family code.
((comment) @injection.content (#set! injection.language "comment"))
((regex_pattern) @injection.content (#set! injection.language "regex"))
(call_expression
  function: (identifier) @injection.language (#any-of? @injection.language "html" "css")
  arguments: (template_string) @injection.content
  (#set! injection.include-children))
