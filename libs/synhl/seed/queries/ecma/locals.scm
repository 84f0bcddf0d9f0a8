; Scopes, definitions and references shared by JavaScript-family grammars.
[(statement_block) (function_expression) (arrow_function) (function_declaration) (method_definition)] @local.scope
(pattern/identifier) @local.definition.variable
(variable_declarator name: (identifier) @local.definition.variable)
(function_declaration name: (identifier) @local.definition.function)
(formal_parameters (identifier) @local.definition.parameter)
(identifier) @local.reference
