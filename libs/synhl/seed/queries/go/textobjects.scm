; Go text objects.
(function_declaration body: (block)? @function.inside) @function.around
(method_declaration body: (block)? @function.inside) @function.around
(func_literal body: (block)? @function.inside) @function.around
(type_declaration (type_spec type: (struct_type) @class.inside)) @class.around
(parameter_list (_) @parameter.inside) @parameter.around
(argument_list (_) @parameter.inside)
(comment) @comment.inside
(comment)+ @comment.around
