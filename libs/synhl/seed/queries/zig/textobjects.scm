; Zig text objects.
(function_declaration body: (block) @function.inside) @function.around
(parameters (parameter) @parameter.inside) @parameter.around
(comment) @comment.inside
(comment)+ @comment.around
