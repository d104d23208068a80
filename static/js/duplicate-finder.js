/*
 * Quorrin page controller.
 *
 * Holds the page's state in scope fields, runs the user's actions, talks to the
 * service and, while a search runs, polls its status every 500 ms and switches
 * the view through `mode` (0 folders, 1 scanning, 2 comparing, 3 results).
 *
 * Two request mechanisms: jQuery's AJAX for /status/, /data/, /errors/, /stop/,
 * /new/ and /search/ (answers read as text and parsed here, then $apply), and
 * AngularJS's $http for /path/verify/ and /fix/ (JSON bodies, re-render by itself).
 */
var app = angular.module('myApp', ['angularTreeview']);

// "999.90 MB" below a thousand megabytes, "1.23 GB" from there on.
app.filter('sizeText', function () {
  return function (megabytes) {
    if (typeof megabytes !== 'number' || isNaN(megabytes)) {
      return '';
    }
    if (megabytes < 1000) {
      return megabytes.toFixed(2) + ' MB';
    }
    return (megabytes / 1000).toFixed(2) + ' GB';
  };
});

// Fixed decimals without the digit grouping of AngularJS's own number filter.
app.filter('decimals', function () {
  return function (value, digits) {
    if (typeof value !== 'number' || isNaN(value)) {
      return '';
    }
    return value.toFixed(digits);
  };
});

app.controller('FoldersCtrl', ['$scope', '$http', function ($scope, $http) {
  var POLL_MS = 500;

  $scope.mode = 0;
  $scope.folders = [];
  $scope.folderName = '';
  $scope.filesScanned = '';
  $scope.totalFilesScanned = 0;
  $scope.duplicatesFound = undefined;
  $scope.percentage = 0;
  $scope.totalSize = undefined;
  $scope.duplicateSize = undefined;
  $scope.UniqueFilesPercentage = undefined;
  $scope.DuplicateFilesPercentage = undefined;
  $scope.UniqueDataPercentage = undefined;
  $scope.DuplicateDataPercentage = undefined;
  $scope.resultData = [];
  $scope.fixedInfo = {};
  $scope.errorFiles = {};
  $scope.berrors = false;
  $scope.limitItems = 500;
  $scope.showexclude = false;
  $scope.mmin = undefined;
  $scope.mmax = undefined;
  $scope.intervalId = 0;
  $scope.fixFiles = [];
  $scope.fileInfo = [];
  $scope.checkState = [];
  $scope.fixEnable = true;
  $scope.cleanFiles = [];
  $scope.keptFiles = [];

  // The service labels its JSON as plain text; an unreadable answer counts as none.
  function parse(text) {
    if (typeof text !== 'string') {
      return text;
    }
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  function getText(url) {
    return $.ajax({url: url, type: 'GET', dataType: 'text'});
  }

  function oneDecimal(value) {
    return Math.round(value * 10) / 10;
  }

  function sizeLimit(value) {
    return typeof value === 'number' && isFinite(value) ? value : -1;
  }

  function isDeleted(path) {
    return $scope.fixedInfo[path] === 1;
  }

  function stopPolling() {
    if ($scope.intervalId) {
      clearInterval($scope.intervalId);
    }
    $scope.intervalId = 0;
  }

  // One timer at a time: a second start would otherwise leave a timer nobody stops.
  function startPolling() {
    stopPolling();
    $scope.intervalId = setInterval(poll, POLL_MS);
  }

  // The groups of a result answer (/data/ or /data/sort/), shown in the results view.
  function showResult(text) {
    var data = parse(text);
    if (!data || typeof data !== 'object') {
      return;
    }
    $scope.resultData = data.Files || [];
    $scope.fixedInfo = data.DeletedFiles || {};
    $scope.mode = 3;
    $scope.$apply();
  }

  function fetchResults() {
    getText('/data/').done(showResult);
    getText('/errors/').done(function (text) {
      var errors = parse(text);
      if (errors === undefined) {
        return;
      }
      $scope.errorFiles = errors || {};
      $scope.berrors = Object.keys($scope.errorFiles).length > 0;
      $scope.$apply();
    });
  }

  function showFinished(status) {
    stopPolling();
    fetchResults();
    $scope.totalFilesScanned = status.TotalCount;
    $scope.duplicatesFound = status.Count;
    $scope.folders = status.Input || [];
    $scope.totalSize = oneDecimal(status.TotalSize);
    $scope.duplicateSize = oneDecimal(status.DuplicateSize);

    var uniqueData = -1;
    var duplicateData = -1;
    if ($scope.totalSize !== 0) {
      uniqueData = 100 * ($scope.totalSize - $scope.duplicateSize) / $scope.totalSize;
      duplicateData = 100 * $scope.duplicateSize / $scope.totalSize;
    }
    var uniqueFiles = -1;
    var duplicateFiles = -1;
    if ($scope.totalFilesScanned !== 0) {
      duplicateFiles = 100 * $scope.duplicatesFound / $scope.totalFilesScanned;
      uniqueFiles = 100 * ($scope.totalFilesScanned - $scope.duplicatesFound) / $scope.totalFilesScanned;
    }
    $scope.UniqueDataPercentage = uniqueData.toFixed(1);
    $scope.DuplicateDataPercentage = duplicateData.toFixed(1);
    $scope.UniqueFilesPercentage = uniqueFiles.toFixed(1);
    $scope.DuplicateFilesPercentage = duplicateFiles.toFixed(1);
  }

  function applyStatus(status) {
    switch (status.Stage) {
      case 1:
        $scope.folderName = status.Location;
        $scope.filesScanned = status.TotalCount;
        $scope.mode = 1;
        break;
      case 2:
        $scope.folderName = status.Location;
        $scope.duplicatesFound = status.Count;
        $scope.percentage = Number(status.Percentage).toFixed(1);
        $scope.totalFilesScanned = status.TotalCount;
        $scope.mode = 2;
        break;
      case 3:
        showFinished(status);
        break;
      default:
        break;
    }
  }

  // Polls are not chained: a slow answer does not hold back the next poll.
  function poll() {
    getText('/status/').done(function (text) {
      var status = parse(text);
      if (!status || typeof status !== 'object') {
        return;
      }
      applyStatus(status);
      $scope.$apply();
    });
  }

  function verifyAndAdd(chosen) {
    var candidates = [chosen];
    angular.forEach($scope.folders, function (folder) {
      candidates.push(folder.folderName);
    });
    $http.post('/path/verify/', candidates).then(function () {
      $scope.folders.push({id: $scope.folders.length + 1, folderName: chosen});
      $('#id-start').removeClass('disabled');
    }, function (response) {
      if (response.status === 409) {
        alert(chosen + ' can not be added. Conflict between folders.');
      }
    });
  }

  $scope.onFolderAdded = function () {
    verifyAndAdd(document.getElementById('id-folder').value);
  };

  // Asks the service's own picker; no element of the page uses it.
  $scope.addFolder = function () {
    getText('/selectfolder/').done(function (text) {
      if (text.length < 3) {
        alert('Invalid folder!!');
        return;
      }
      $scope.$apply(function () {
        verifyAndAdd(text);
      });
    });
  };

  $scope.remove = function (id) {
    var renumbered = [];
    angular.forEach($scope.folders, function (folder) {
      if (folder.id !== id) {
        renumbered.push({id: renumbered.length + 1, folderName: folder.folderName});
      }
    });
    $scope.folders = renumbered;
    if (renumbered.length === 0) {
      $('#id-start').addClass('disabled');
    }
  };

  $scope.onInclude = function () {
    $scope.showexclude = false;
  };

  $scope.onExclude = function () {
    $scope.showexclude = true;
  };

  $scope.onStart = function () {
    var container = $scope.showexclude ? '#id-exclude' : '#id-include';
    var tags = [];
    $(container).find('.tag').each(function () {
      tags.push($(this).text());
    });
    var paths = [];
    angular.forEach($scope.folders, function (folder) {
      paths.push(folder.folderName);
    });
    var request = {
      folders: paths,
      filters: {
        min: sizeLimit($scope.mmin),
        max: sizeLimit($scope.mmax),
        include: $scope.showexclude ? [] : tags,
        exclude: $scope.showexclude ? tags : []
      }
    };
    $.ajax({url: '/search/', type: 'POST', data: JSON.stringify(request), dataType: 'text'})
      .done(function () {
        poll();
        startPolling();
      })
      .fail(function () {
        alert('failed');
      });
  };

  $scope.onStop = function () {
    getText('/stop/');
  };

  $scope.onNew = function () {
    getText('/new/').done(function () {
      window.location.reload();
    });
  };

  $scope.onShowMoreResults = function () {
    $scope.limitItems += 200;
    setTimeout(function () {
      window.location.hash = '#';
      window.location.hash = '#more';
    }, 500);
  };

  // Runs in the scope of one duplicate group (`group` of the repeat).
  $scope.onMouseEnter = function () {
    var files = this.group.Files;
    var deleted = 0;
    for (var i = 0; i < files.length; i++) {
      if ($scope.fixedInfo.hasOwnProperty(files[i])) {
        deleted++;
      }
    }
    this.fixbtnshow = true;
    this.fixDisable = deleted === files.length - 1;
  };

  $scope.onMouseLeave = function () {
    this.fixbtnshow = false;
  };

  // The dialog opens with one copy kept and locked and every other copy ticked. The
  // kept copy is the first one not deleted yet: were it an already deleted path, the
  // live copies would all be ticked and one DELETE would remove every copy left.
  $scope.onLocalFix = function (paths) {
    var kept = 0;
    while (kept < paths.length - 1 && isDeleted(paths[kept])) {
      kept++;
    }
    $scope.cleanFiles = [];
    $scope.keptFiles = [];
    $scope.checkState = [];
    $scope.fileInfo = [];
    for (var i = 0; i < paths.length; i++) {
      $scope.checkState.push(i === kept);
      $scope.fileInfo.push(i !== kept);
    }
    $scope.fixFiles = paths;
    $scope.fixEnable = true;
  };

  // At least one box stays unticked: when only one is left, it is locked.
  $scope.onCheckBox = function () {
    var ticked = 0;
    var tickedLive = 0;
    var i;
    for (i = 0; i < $scope.fixFiles.length; i++) {
      if ($scope.fileInfo[i]) {
        ticked++;
        if (!isDeleted($scope.fixFiles[i])) {
          tickedLive++;
        }
      }
    }
    for (i = 0; i < $scope.fixFiles.length; i++) {
      $scope.checkState[i] = false;
    }
    if (ticked === $scope.fixFiles.length - 1) {
      for (i = 0; i < $scope.fixFiles.length; i++) {
        if (!$scope.fileInfo[i]) {
          $scope.checkState[i] = true;
        }
      }
    }
    // Deleted paths stay ticked; they alone give DELETE nothing to do.
    $scope.fixEnable = tickedLive > 0;
  };

  $scope.onFixNow = function () {
    $scope.cleanFiles = [];
    $scope.keptFiles = [];
    for (var i = 0; i < $scope.fixFiles.length; i++) {
      var path = $scope.fixFiles[i];
      if (isDeleted(path)) {
        continue;
      }
      if ($scope.fileInfo[i]) {
        $scope.cleanFiles.push(path);
      } else {
        $scope.keptFiles.push(path);
      }
    }
  };

  $scope.onDeleteFiles = function () {
    var request = {'delete': $scope.cleanFiles, keep: $scope.keptFiles};
    $scope.cleanFiles = [];
    $scope.keptFiles = [];
    // Never the last copy of a group.
    if (request.keep.length === 0 || request['delete'].length === 0) {
      return;
    }
    $http.post('/fix/', request).then(function (response) {
      var result = parse(response.data);
      if (result && result.DeletedFiles) {
        $scope.fixedInfo = result.DeletedFiles;
      }
    }, function (response) {
      if (response.status === 409) {
        alert('Files are changed in this group. Can not be deleted.');
      }
    });
  };

  // Reads the in-memory result sorted by size; no element of the page uses it.
  $scope.onSort = function () {
    getText('/data/sort/').done(showResult);
  };

  // A page opened during or after a search picks it up where it stands.
  getText('/status/').done(function (text) {
    var status = parse(text);
    if (status && typeof status === 'object' && status.Stage !== 0) {
      startPolling();
    }
  });
}]);
