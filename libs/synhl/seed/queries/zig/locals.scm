; Zig scopes, definitions and references.
[(function_declaration) (block)] @local.scope
(parameter name: (identifier) @local.definition.parameter)
(variable_declaration (identifier) @local.definition.variable)
(identifier) @local.reference
