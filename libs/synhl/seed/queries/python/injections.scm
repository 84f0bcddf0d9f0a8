; Embedded languages in Python.
((comment) @injection.content (#set! injection.language "comment"))
(call
  function: (attribute attribute: (identifier) @_method (#any-of? @_method "execute" "executemany"))
  arguments: (argument_list . (string (string_content) @injection.content))
  (#set! injection.language "sql"))
