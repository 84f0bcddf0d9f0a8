; fl outline.
(function_definition name: (identifier) @symbol.function.name) @symbol.function
(binding name: (identifier) @symbol.variable.name) @symbol.variable
