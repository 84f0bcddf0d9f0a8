; Python scopes, definitions and references.
[(module) (function_definition) (lambda) (class_definition)] @local.scope
(parameters (identifier) @local.definition.parameter)
(default_parameter name: (identifier) @local.definition.parameter)
(assignment left: (identifier) @local.definition.variable)
(for_statement left: (identifier) @local.definition.variable)
(function_definition name: (identifier) @local.definition.function)
(identifier) @local.reference
