; Dockerfile highlights.
(comment) @comment
[
  "FROM" "AS" "RUN" "CMD" "LABEL" "EXPOSE" "ENV" "ADD" "COPY" "ENTRYPOINT" "VOLUME" "USER" "WORKDIR"
  "ARG" "ONBUILD" "STOPSIGNAL" "HEALTHCHECK" "SHELL" "MAINTAINER"
] @keyword
(image_spec (image_name) @type)
(image_tag) @label
(double_quoted_string) @string
(single_quoted_string) @string
(expansion) @variable
(param) @attribute
["[" "]"] @punctuation.bracket
["," "="] @punctuation.delimiter
