'use strict';
// The package entry for require(): the add-on's own exports object ({ __release__, OrtSession }),
// loaded from the prebuilt platform package or from a build from source (lib/loader.js).
module.exports = require('./lib/loader.js').load();
