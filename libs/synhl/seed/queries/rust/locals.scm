; Rust scopes, definitions and references.
[(block) (function_item) (closure_expression) (match_arm) (for_expression) (while_expression) (loop_expression)] @local.scope
(let_declaration pattern: (identifier) @local.definition.variable)
(parameter pattern: (identifier) @local.definition.parameter)
(closure_parameters (identifier) @local.definition.parameter)
(for_expression pattern: (identifier) @local.definition.variable)
(identifier) @local.reference
