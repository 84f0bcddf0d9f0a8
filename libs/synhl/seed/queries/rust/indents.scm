; Rust indentation.
[(block) (declaration_list) (field_declaration_list) (enum_variant_list) (match_block) (arguments) (parameters)
 (token_tree) (use_list) (struct_expression) (field_initializer_list)] @indent
["}" ")" "]"] @outdent
