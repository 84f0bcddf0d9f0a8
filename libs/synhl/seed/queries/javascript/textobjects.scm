; JavaScript text objects.
; inherits: _javascript,ecma
(function_declaration body: (_) @function.inside) @function.around
(function_expression body: (_) @function.inside) @function.around
(arrow_function body: (_) @function.inside) @function.around
(method_definition body: (_) @function.inside) @function.around
(class_declaration body: (_) @class.inside) @class.around
(formal_parameters (_) @parameter.inside) @parameter.around
(arguments (_) @parameter.inside)
(comment) @comment.inside
(comment)+ @comment.around
