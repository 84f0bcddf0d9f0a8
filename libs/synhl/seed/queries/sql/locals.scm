; SQL scopes, definitions and references.
[(statement) (subquery)] @local.scope
(relation alias: (identifier) @local.definition.variable)
(term alias: (identifier) @local.definition.variable)
(identifier) @local.reference
