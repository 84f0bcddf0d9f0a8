; Python outline.
(function_definition name: (identifier) @symbol.function.name) @symbol.function
(class_definition name: (identifier) @symbol.class.name) @symbol.class
(class_definition body: (block (function_definition name: (identifier) @symbol.method.name) @symbol.method))
(module (expression_statement (assignment left: (identifier) @symbol.variable.name) @symbol.variable))
