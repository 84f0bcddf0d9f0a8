; Embedded languages in Rust.
([(line_comment) (block_comment)] @injection.content (#set! injection.language "comment"))
(macro_invocation
  macro: (identifier) @_macro
  (#any-of? @_macro "format" "print" "println" "eprint" "eprintln" "write" "writeln" "panic" "format_args")
  (token_tree . (string_literal) @injection.content)
  (#set! injection.language "rust_format_args"))
