# A stream whose first chunks have no rows to fold (every row outside the
# subset, or incomplete): the model is fixed by the first chunk that has
# some (see fold_source()), but lm() evaluates the model's variables on
# every row before the subset applies, so what the earlier chunks showed
# is kept: the power sums of poly() and scale() (converted to the new
# chunk's centring and scaling), the values of each factor's inputs, and
# the rows read (the fit's fingerprint, R/fingerprint.R).
carry_observed <- function(state, old) {
  if (is.null(old)) return(state)
  model <- state$description
  was <- old$description
  for (v in intersect(names(model$moments), names(was$moments))) {
    from <- was$moments[[v]]
    to <- model$moments[[v]]
    if (!identical(from[c("kind", "degree")], to[c("kind", "degree")])) next
    model$moments[[v]]$sums <- to$sums + convert_sums(from, to)
  }
  for (v in intersect(names(model$levels), names(was$levels))) {
    mine <- model$levels[[v]]
    other <- was$levels[[v]]
    mine$declared <- union(other$declared, mine$declared)
    if (!is.null(other$distinct)) {
      mine$distinct <- if (is.null(mine$distinct)) other$distinct
                       else rbind(other$distinct, mine$distinct)
      mine$labels <- c(other$labels, mine$labels)
    }
    for (col in names(other$raw_contrasts)) {
      if (is.null(mine$raw_contrasts[[col]])) {
        mine$raw_contrasts[[col]] <- other$raw_contrasts[[col]]
      }
    }
    model$levels[[v]] <- mine
  }
  state$description <- model
  state$rows_seen <- old$rows_seen
  state
}
