; SQL text objects.
(statement) @function.around
(subquery) @function.inside
(column_definitions (column_definition) @parameter.inside) @parameter.around
(comment) @comment.inside
(comment)+ @comment.around
