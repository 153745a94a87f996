# The VRT form of terraWriter() ("vrt", for a .vrt name): every batch of
# bands becomes a GeoTIFF of its own (compressed as the options say, LZW by
# default), kept in the directory `<name>.pieces` beside the .vrt, which
# joins them; the directory is marked as this package's by its list of
# pieces.

#' @export
formTakes.quilvane_form_vrt <- function(form, target, datatype, gdal, options) targetExtension(target) == "vrt"

#' @export
formDescription.quilvane_form_vrt <- function(form) "pieces joined by the VRT"

# Besides the file's own checks: a name that a VRT can hold, and the
# `<name>.pieces` its pieces go to. Pieces of an earlier result are refused
# only once the run starts (with `run`, after its store); a directory that
# is not this package's, at once.
#' @export
formTarget.quilvane_form_vrt <- function(form, target, overwrite, run = NULL) {
  NextMethod()
  # GDAL reads a backslash in a VRT's source names as a directory
  # separator, and control characters cannot stand in its XML.
  if (grepl("[\\\\[:cntrl:]]", basename(target))) {
    stop(sprintf("the name %s cannot be held by a VRT (it has a backslash or a control character): choose another file name",
                 basename(target)), call. = FALSE)
  }
  checkPiecesDir(piecesDirOf(target), overwrite = TRUE)
  if (!is.null(run)) checkPiecesDir(piecesDirOf(target), overwrite)
  invisible(NULL)
}

#' @export
formStore.quilvane_form_vrt <- function(form, sink) {
  store <- NextMethod()
  store$files <- c(store$files, vrtScratchName)
  store
}

# The pieces are the file: written with the file's options, tried as a
# GeoTIFF.
#' @export
formPieceOptions.quilvane_form_vrt <- function(form, wopt, stripRows) wopt

#' @export
formProbes.quilvane_form_vrt <- function(form, target, wopt, stripRows) {
  list(list(wopt = wopt, extension = "tif", what = "the file"),
       list(wopt = formPieceOptions(form, wopt, stripRows), extension = "tif", what = "its pieces"))
}

# The pieces are the result itself, which is checked in GDAL through the
# VRT: their sizes are checked here (the workers' checksums serve a resume).
#' @export
formFinish.quilvane_form_vrt <- function(form, sink, pieces, run) {
  store <- run$store
  checkPieces(store$dir, pieces, checksums = FALSE, capability = run$capability)
  on.exit(warnOutside(piecesOutside(pieces), sink$limitTo))
  files <- file.path(store$dir, unique(vapply(pieces, function(piece) piece$file, character(1))))
  finishVrt(sink, files, store)
}

# A `<name>.pieces` directory may be replaced only when it is this
# package's (its list of pieces says so, and it holds nothing else) and
# overwrite = TRUE.
checkPiecesDir <- function(dir, overwrite) {
  if (!file.exists(dir) && !isSymlink(dir)) return(invisible(NULL))
  listed <- piecesList(dir)
  if (is.null(listed)) {
    stop(sprintf("%s is in the way of the output's pieces, and is not a directory of pieces of this package: remove it or choose another file name",
                 dir), call. = FALSE)
  }
  extra <- setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), c(piecesListName, listed))
  if (length(extra) > 0L) {
    stop(sprintf("%s holds files that are not pieces of this package (%s): move them out, or choose another file name",
                 dir, paste(utils::head(extra, 3), collapse = ", ")), call. = FALSE)
  }
  if (!overwrite) {
    stop(sprintf("the pieces %s of an earlier result exist; use overwrite = TRUE to replace them", dir), call. = FALSE)
  }
  invisible(NULL)
}


piecesDirOf <- function(target) paste0(sub("\\.vrt$", "", target, ignore.case = TRUE), ".pieces")
piecesListName <- "pieces.rds"
piecesListFormat <- "quilvane vrt pieces 1"
vrtScratchName <- "checked.vrt"

piecesList <- function(dir) {
  if (!dir.exists(dir) || isSymlink(dir)) return(NULL)
  listed <- readSaved(file.path(dir, piecesListName))
  if (is.list(listed) && identical(listed$format, piecesListFormat)) listed$files
}

# A VRT target: the pieces move from the store to `<name>.pieces`, with a
# list of them that marks the directory as this package's, and the VRT over
# them is checked in GDAL before it gets its name. The pieces of a replaced
# result go only once the new ones are in place.
finishVrt <- function(sink, files, store) {
  state <- sink$state
  target <- sink$target
  piecesDir <- piecesDirOf(target)
  names <- basename(files)
  scratch <- file.path(store$dir, vrtScratchName)
  rows <- pieceRows(files)
  writeVrt(scratch, names, state$place, state$wopt, rows = rows)
  heldStep("check", checkWrittenRaster(scratch, state$place, state$wopt, tiff = FALSE))
  unlink(scratch)
  checkPiecesDir(piecesDir, sink$overwrite)
  # The pieces and the VRT move together, or not at all.
  putInPlace(state, {
    old <- piecesList(piecesDir)
    stale <- paste0(store$dir, ".replaced")
    if (!is.null(old) && !file.rename(piecesDir, stale)) stop(sprintf("cannot move %s out of the way", piecesDir))
    if (!dir.create(piecesDir, showWarnings = FALSE)) {
      if (!is.null(old)) file.rename(stale, piecesDir)
      stop(sprintf("cannot create the directory %s for the pieces", piecesDir))
    }
    moved <- file.rename(file.path(store$dir, names), file.path(piecesDir, names))
    if (!all(moved)) stop(sprintf("cannot move the pieces from %s to %s", store$dir, piecesDir))
    saveFile(list(format = piecesListFormat, files = names), file.path(piecesDir, piecesListName),
             sprintf("cannot write %s", file.path(piecesDir, piecesListName)))
    temporary <- file.path(store$dir, vrtScratchName)
    writeVrt(temporary, file.path(basename(piecesDir), names), state$place, state$wopt, base = dirname(target),
             rows = rows)
    if (!file.rename(temporary, target)) stop(sprintf("cannot write %s", target))
    if (!is.null(old)) {
      unlink(file.path(stale, c(old, paste0(old, ".aux.xml"), piecesListName)))
      if (length(list.files(stale, all.files = TRUE, no.. = TRUE)) == 0L) file.remove(stale)
    }
  })
  openWritten(target)
}

# A VRT of the result over pieces of consecutive rows, in order (paths
# relative to the VRT's directory, so that the directory can move with it):
# the result's place, its crs as the input has it, its layer name, and the
# cell type, missing-value flag, scale and offset of the pieces. A piece's
# rows are `rows` of its rows after the first `skip`.
writeVrt <- function(path, files, place, wopt, base = dirname(path), rows = pieceRows(full),
                     skip = numeric(length(files))) {
  full <- ifelse(substr(files, 1, 1) == "/", files, file.path(base, files))
  relative <- ifelse(startsWith(full, paste0(base, "/")), substring(full, nchar(base) + 2), full)
  band <- describedBand(terra::describe(full[1]))
  # The band's description is the layer's name; without one, the name the
  # pieces have (terra's "lyr.1" for a result without a place), which the
  # other forms give the layer too.
  name <- if (!is.null(place$name)) place$name else names(openWritten(full[1]))[1]
  first <- c(0, cumsum(rows))[seq_along(rows)]
  sources <- sprintf(paste0('    <SimpleSource>\n      <SourceFilename relativeToVRT="%d">%s</SourceFilename>\n',
                            '      <SourceBand>1</SourceBand>\n',
                            '      <SrcRect xOff="0" yOff="%.0f" xSize="%d" ySize="%.0f" />\n',
                            '      <DstRect xOff="0" yOff="%.0f" xSize="%d" ySize="%.0f" />\n    </SimpleSource>'),
                     as.integer(relative != full), xmlEscape(relative), skip, place$ncol, rows, first, place$ncol,
                     rows)
  number <- function(x) format(x, digits = 17)
  lines <- c(sprintf('<VRTDataset rasterXSize="%d" rasterYSize="%d">', place$ncol, place$nrow),
             if (nzchar(place$crs)) sprintf("  <SRS>%s</SRS>", xmlEscape(place$crs)),
             sprintf("  <GeoTransform>%s, %s, 0, %s, 0, %s</GeoTransform>", number(place$xmin), number(place$xres),
                     number(place$ymax), number(-place$yres)),
             sprintf('  <VRTRasterBand dataType="%s" band="1">', band$type),
             if (length(name) == 1L && !is.na(name) && nzchar(name)) {
               sprintf("    <Description>%s</Description>", xmlEscape(name))
             },
             if (!is.null(band$noData)) sprintf("    <NoDataValue>%s</NoDataValue>", number(band$noData)),
             if (!is.null(band$offset)) sprintf("    <Offset>%s</Offset>", number(band$offset)),
             if (!is.null(band$scale)) sprintf("    <Scale>%s</Scale>", number(band$scale)),
             sources, "  </VRTRasterBand>", "</VRTDataset>")
  failOnWarning(writeLines(lines, path), sprintf("cannot write %s", path))
  invisible(path)
}

pieceRows <- function(files) vapply(files, function(file) as.numeric(terra::nrow(openWritten(file))), numeric(1))

xmlEscape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub('"', "&quot;", x, fixed = TRUE)
}
