; Go scopes, definitions and references.
[(function_declaration) (method_declaration) (func_literal) (block) (if_statement) (for_statement)] @local.scope
(parameter_declaration name: (identifier) @local.definition.parameter)
(short_var_declaration left: (expression_list (identifier) @local.definition.variable))
(var_spec name: (identifier) @local.definition.variable)
(range_clause left: (expression_list (identifier) @local.definition.variable))
(identifier) @local.reference
