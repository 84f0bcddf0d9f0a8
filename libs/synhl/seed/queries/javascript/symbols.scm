; JavaScript outline.
(function_declaration name: (identifier) @symbol.function.name) @symbol.function
(class_declaration name: (identifier) @symbol.class.name) @symbol.class
(method_definition name: (property_identifier) @symbol.method.name) @symbol.method
(variable_declarator name: (identifier) @symbol.variable.name value: [(arrow_function) (function_expression)]) @symbol.function
